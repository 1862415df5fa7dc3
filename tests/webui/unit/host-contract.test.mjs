// The page scripts meet only through the host contract: each publishes
// exactly its declared members, and no other module touches their globals.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { afterEach, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  CONTRACT, HOST, PERMISSION_EDITOR, callOptional, host, peer, publish,
} from '../../../src/webui/page/core/host-contract.js';

const WEBUI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/webui');

function membersOf(name) {
  return Object.fromEntries(CONTRACT[name].map((member) => [member, () => member]));
}

describe('host contract', () => {
  afterEach(() => {
    delete globalThis.window;
  });

  it('publishes an object with exactly the declared members, frozen', () => {
    globalThis.window = {};
    const published = publish(PERMISSION_EDITOR, membersOf(PERMISSION_EDITOR));
    assert.equal(window.TavixPermissionEditor, published);
    assert.ok(Object.isFrozen(published));
    assert.equal(peer(PERMISSION_EDITOR).bind(), 'bind');
  });

  it('refuses a missing, a misspelt or an undeclared member, and an unknown global', () => {
    const cases = [
      ['missing', () => { const m = membersOf(HOST); delete m.api; return [HOST, m]; }, /missing \[api\]/],
      ['not a function', () => [HOST, { ...membersOf(HOST), toast: 'x' }], /missing \[toast\]/],
      ['undeclared', () => [HOST, { ...membersOf(HOST), extra: () => {} }], /undeclared \[extra\]/],
      ['unknown global', () => ['TavixOther', {}], /not a page script's global/],
    ];
    for (const [name, args, error] of cases) {
      globalThis.window = {};
      assert.throws(() => publish(...args()), error, name);
      assert.deepEqual(Object.keys(window), [], name);
    }
  });

  it('treats the other scripts as optional and the host as required', () => {
    globalThis.window = { TavixSSH: { count: () => 3, handleF5: () => { throw new Error('boom'); } } };
    const warn = console.warn;
    console.warn = () => {};
    try {
      assert.equal(callOptional('TavixSSH', 'count'), 3);
      assert.equal(callOptional('TavixSSH', 'handleF5'), undefined);
      assert.equal(callOptional('TavixTerminal', 'count'), undefined);
    } finally {
      console.warn = warn;
    }
    assert.throws(() => host('not yet'), /not yet/);
  });

  it('is the only module that names the page scripts\' globals', async () => {
    const offenders = [];
    for (const folder of ['page', 'desktop', 'bootstrap']) {
      for (const entry of await readdir(path.join(WEBUI, folder), { recursive: true })) {
        if (!entry.endsWith('.js') || entry === 'core/host-contract.js') continue;
        const text = await readFile(path.join(WEBUI, folder, entry), 'utf8');
        const code = text.replace(/^\s*\/\/.*$/gm, '');
        if (/window\s*(\.\s*Tavix|\[)|['"`]Tavix(Host|SSH|Terminal|TerminalFiles|PermissionEditor)['"`]/.test(code)) {
          offenders.push(`${folder}/${entry}`);
        }
      }
    }
    assert.deepEqual(offenders, []);
  });
});
