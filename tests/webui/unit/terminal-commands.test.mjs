// The saved terminal commands as the page keeps them, and how pass-through
// failures are told apart from the launcher's own.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { api } from '../../../src/webui/page/core/api.js';
import {
  GLOBAL_COMMANDS_EVENT, loadGlobalCommands, saveGlobalCommands,
} from '../../../src/webui/page/core/terminal-commands.js';

describe('saved terminal commands', () => {
  it('announces the list as saved after every save, and nothing after a refusal', async () => {
    const target = new EventTarget();
    const seen = [];
    target.addEventListener(GLOBAL_COMMANDS_EVENT, (e) => seen.push(e.detail.commands));
    const calls = [];
    const saved = [{ id: 'cmd-abcdefghijkl', name: '磁盘', cmd: 'df -h', direct: false }];
    const ok = async (path, options) => {
      calls.push([path, options]);
      return { commands: saved };
    };
    assert.deepEqual(await saveGlobalCommands([{ id: '', name: ' 磁盘 ', cmd: 'df -h' }], ok, target), saved);
    assert.deepEqual(calls, [['/terminal/commands', { method: 'PUT', body: { commands: [{ id: '', name: ' 磁盘 ', cmd: 'df -h' }] } }]]);
    assert.deepEqual(seen, [saved]);

    const refused = async () => { throw Object.assign(new Error('bad'), { code: 'invalid_command' }); };
    await assert.rejects(saveGlobalCommands([], refused, target), { code: 'invalid_command' });
    assert.equal(seen.length, 1);
    assert.deepEqual(await loadGlobalCommands(async () => ({})), []);
  });
});

describe('pass-through answers', () => {
  const answer = (status, body, headers = {}) => new Response(JSON.stringify(body), { status, headers });
  const withFetch = async (response, fn) => {
    const saved = globalThis.fetch;
    globalThis.fetch = async () => response;
    try {
      return await fn();
    } finally {
      globalThis.fetch = saved;
    }
  };

  it('keeps the launcher codes of its own answers and prefixes the remote ones', async () => {
    const cases = [
      [{}, 'locked', 'locked', false],
      [{ 'X-Tavix-Pass-Through': '1' }, 'locked', 'remote_locked', true],
      [{ 'X-Tavix-Pass-Through': '1' }, 'not_found', 'remote_not_found', true],
    ];
    for (const [headers, code, expected, remote] of cases) {
      const error = await withFetch(answer(401, { code, error: 'x' }, headers), () => api('/servers/a/files/list').catch((e) => e));
      assert.equal(error.code, expected);
      assert.equal(Boolean(error.remote), remote);
    }
  });
});
