// The page's modules import one another without cycles: a module may use
// what it imports while it loads, which a cycle would hand it half-built.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { build } from 'esbuild';

import { DESKTOP_SCRIPTS, PAGE_SCRIPTS } from '../../../src/webui/bundle.mjs';

const WEBUI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/webui');

// Every module reachable from the entries → the modules it imports.
async function importGraph(entries) {
  const result = await build({
    absWorkingDir: WEBUI, entryPoints: entries, bundle: true, write: false, metafile: true, outdir: 'out',
    logLevel: 'silent',
  });
  const graph = new Map();
  for (const [file, input] of Object.entries(result.metafile.inputs)) {
    graph.set(file, input.imports.filter((one) => !one.external).map((one) => one.path));
  }
  return graph;
}

// The cycles a depth-first walk closes: each import back to a module still
// on the walk's trail is one. No such import, no cycle.
function findCycles(graph) {
  const cycles = [];
  const state = new Map();
  const trail = [];
  const visit = (file) => {
    state.set(file, 'open');
    trail.push(file);
    for (const next of graph.get(file) || []) {
      if (state.get(next) === 'open') cycles.push([...trail.slice(trail.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(file, 'done');
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return cycles;
}

describe('module imports', () => {
  it('finds a cycle, however long, and none in a tree', () => {
    const cyclic = new Map([['a', ['b']], ['b', ['c']], ['c', ['a', 'd']], ['d', []]]);
    assert.deepEqual(findCycles(cyclic), [['a', 'b', 'c', 'a']]);
    const shared = new Map([['a', ['b', 'c']], ['b', ['d']], ['c', ['d']], ['d', []]]);
    assert.deepEqual(findCycles(shared), []);
  });

  it('form no cycle in any page or desktop script', async () => {
    const graph = await importGraph([...Object.values(PAGE_SCRIPTS), ...Object.values(DESKTOP_SCRIPTS),
      'bootstrap/workspace-bootstrap.js']);
    assert.ok(graph.size > 50, `only ${graph.size} modules found`);
    const cycles = findCycles(graph).map((cycle) => cycle.join(' → '));
    assert.deepEqual(cycles, []);
  });
});
