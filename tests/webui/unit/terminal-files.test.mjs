// The files panel's rules that need no browser: remote paths and names,
// sizes, the list order, part counts, kept permission bits, and the finish
// loop of an upload with its conflict choices.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';

import {
  defaultArchiveName, formatBytes, joinPath, partCount, permissionDigits, platformOf, sortEntries, specialBits,
  withoutArchiveEnding,
} from '../../../src/webui/page/terminal-files/paths.js';
import { finishFile } from '../../../src/webui/page/terminal-files/upload.js';

const MiB = 1024 * 1024;

describe('remote paths and names', () => {
  it('joins, reads the platform and strips archive endings', () => {
    const joins = [
      ['C:\\data', 'logs', 'C:\\data\\logs'], ['/srv/', '/logs', '/srv/logs'], ['/', 'etc', '/etc'],
      ['C:\\', 'x', 'C:\\x'], ['D:/work', 'a', 'D:/work/a'], ['\\\\host\\share\\', '\\f', '\\\\host\\share\\f'],
    ];
    for (const [dir, name, joined] of joins) assert.equal(joinPath(dir, name), joined, `${dir} + ${name}`);
    const platforms = [
      ['D:\\work', 'windows'], ['c:/x', 'windows'], ['\\\\nas\\share', 'windows'], ['Windows Server', 'windows'],
      ['/srv', 'linux'], ['relative', 'linux'], ['', ''],
    ];
    for (const [text, platform] of platforms) assert.equal(platformOf(text), platform, text);
    const stems = [['a.TAR.GZ', 'a'], ['b.tgz', 'b'], ['c.zip', 'c'], ['d.tar', 'd'], ['e.gz', 'e'], ['f.txt', 'f.txt']];
    for (const [name, stem] of stems) assert.equal(withoutArchiveEnding(name), stem, name);
    assert.equal(defaultArchiveName(['logs.tar.gz']), 'logs_归档');
    assert.equal(defaultArchiveName(['site']), 'site');
    assert.equal(defaultArchiveName(['.zip']), '归档');
    assert.equal(defaultArchiveName(['a', 'b'], new Date(2024, 0, 2, 3, 4, 5)), '归档_20240102_030405');
  });

  it('writes sizes with two decimals below ten units and one from ten', () => {
    const cases = [[0, '0 B'], [1023, '1023 B'], [1536, '1.50 KB'], [10 * 1024, '10.0 KB'], [1024 * 1024 - 1, '1024.0 KB'],
      [5 * MiB, '5.00 MB'], [3 * 1024 ** 5, '3.00 PB'], [4096 * 1024 ** 5, '4096.0 PB']];
    for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, `${bytes}`);
  });

  it('keeps directories first in both directions and falls back to the name, then the listing order', () => {
    const entries = [
      { name: 'b', size: 10, mod_time: '2024-01-02 00:00:00' },
      { name: 'dir2', is_dir: true, size: 1 },
      { name: 'a10', size: 10, mod_time: 'garbage' },
      { name: 'a9', size: 300, mod_time: '2024-01-01 00:00:00' },
      { name: 'dir10', is_dir: true, size: 5 },
    ];
    const names = (field, direction) => sortEntries(entries, field, direction).map((e) => e.name);
    assert.deepEqual(names('name', 'asc'), ['dir2', 'dir10', 'a9', 'a10', 'b']);
    assert.deepEqual(names('size', 'desc'), ['dir10', 'dir2', 'a9', 'b', 'a10']);
    assert.deepEqual(names('time', 'asc'), ['dir2', 'dir10', 'a10', 'a9', 'b']);
  });

  it('counts upload parts of 8 MiB, an empty file as one', () => {
    for (const [size, parts] of [[0, 1], [1, 1], [8 * MiB, 1], [8 * MiB + 1, 2], [20 * MiB, 3]]) {
      assert.equal(partCount(size), parts, `${size}`);
    }
  });

  it('reads the permission digits and the special bits an item already has', () => {
    assert.equal(permissionDigits({ perm: '0644' }), '644');
    assert.equal(permissionDigits({ mode: '750' }), '750');
    assert.equal(permissionDigits({}), '755');
    const special = [
      [{ mode_bits: 0o2775, perm: '0775' }, 2], [{ mode_bits: 0o1777 }, 1], [{ mode_bits: 0o755, mode: 'urwxr-xr-x' }, 0],
      [{ mode: 'dgtrwxrwxrwx' }, 3], [{ mode: 'urwxr-xr-x' }, 4], [{ perm: '4755' }, 4], [{ mode: '-rw-r--r--' }, 0],
    ];
    for (const [stat, bits] of special) assert.equal(specialBits(stat), bits, JSON.stringify(stat));
  });
});

describe('finishing an upload', () => {
  afterEach(() => {
    delete globalThis.window;
  });

  // A remote that reports a conflict until it is told what to do.
  function remote(conflicts, isDir = false) {
    const calls = [];
    globalThis.window = {
      TavixHost: {
        api: async (path, options) => {
          calls.push(options.body.action);
          const action = options.body.action;
          if (action === 'skip') return { skipped: true };
          if (action === 'cancel') return {};
          if (calls.length <= conflicts) return { conflict: true, is_dir: isDir, name: 'x' };
          return { conflict: false };
        },
      },
    };
    return calls;
  }

  it('asks once, follows an apply-to-all choice, and asks again about a folder for "replace"', async () => {
    const asked = [];
    const choose = (answer) => async (name, isDir) => {
      asked.push([name, isDir]);
      return answer;
    };
    const session = { id: 's1' };
    const policy = { all: '' };
    let calls = remote(1);
    assert.equal(await finishFile(session, 'u1', 'r', policy, choose({ action: 'replace', applyAll: true })), 'uploaded');
    assert.deepEqual(calls, ['', 'replace']);
    assert.equal(policy.all, 'replace');
    calls = remote(1);
    assert.equal(await finishFile(session, 'u2', 'r', policy, choose(null)), 'uploaded');
    assert.deepEqual(calls, ['', 'replace']);
    assert.equal(asked.length, 1);
    calls = remote(1, true);
    assert.equal(await finishFile(session, 'u3', 'r', policy, choose({ action: 'skip', applyAll: false })), 'skipped');
    assert.deepEqual(calls, ['', 'skip']);
    assert.deepEqual(asked, [['x', false], ['x', true]]);
    calls = remote(1, true);
    assert.equal(await finishFile(session, 'u4', 'r', policy, choose(null)), 'cancelled');
    assert.deepEqual(calls, ['', 'cancel']);
  });

  it('gives up after 512 rounds of conflicts', async () => {
    const calls = remote(Infinity);
    await assert.rejects(finishFile({ id: 's' }, 'u', '', { all: 'keep' }, async () => null),
      { message: '上传冲突处理次数过多，请稍后重试' });
    assert.equal(calls.length, 512);
  });
});
