// The SFTP panel's rules that need no browser: parent directories, sizes,
// icons, meta lines, the list order, favourites in storage, the permissions
// request and an upload batch that stops at its first failure.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, it } from 'node:test';

import { normalizeMode } from '../../../src/webui/page/permission-editor/mode.js';

function fakeStorage() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}

// The page modules read window at call time; storage is read when the state
// module loads.
globalThis.window = { localStorage: fakeStorage() };
const rules = await import('../../../src/webui/page/ssh/files/rules.js');
const favorites = await import('../../../src/webui/page/ssh/files/favorites.js');
const { uploadFiles } = await import('../../../src/webui/page/ssh/files/actions.js');
const { FILE_FAVORITES_STORAGE_KEY } = await import('../../../src/webui/page/ssh/state.js');

describe('SFTP panel rules', () => {
  it('finds the parent directory', () => {
    const cases = [
      ['/var/log/', '/var'], ['/var', '/'], ['logs', '.'], ['.', '.'], ['', '.'], ['/', '/'], ['//', '/'],
      ['a/b/c', 'a/b'], ['C:\\data\\logs', 'C:/data'], ['./x', '.'], [undefined, '.'],
    ];
    for (const [path, parent] of cases) assert.equal(rules.parentPath(path), parent, String(path));
  });

  it('writes sizes without decimals from ten units and one below', () => {
    const cases = [
      [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * 1024, '10 KB'], [1024 ** 2 * 5.25, '5.3 MB'],
      [3 * 1024 ** 4, '3.0 TB'], [2048 * 1024 ** 5, '2048 PB'], [-1, '-'], [undefined, '-'], [null, '-'], ['x', '-'],
    ];
    for (const [size, text] of cases) assert.equal(rules.formatSize(size), text, String(size));
  });

  it('picks the icon by the lower-cased name ending', () => {
    const cases = [
      [{ name: 'A.PNG' }, 'file-image'], [{ name: 'clip.webm' }, 'file-video'], [{ name: 'x.flac' }, 'file-audio'],
      [{ name: 'b.7z' }, 'file-archive'], [{ name: 'b.tar.gz' }, 'file-archive'], [{ name: 'run.PS1' }, 'file-code'],
      [{ name: 'a.tsx' }, 'file'], [{ name: 'README' }, 'file'], [{ name: 'src.js', is_dir: true }, 'folder'],
    ];
    for (const [file, name] of cases) assert.equal(rules.fileIcon(file), name, file.name);
  });

  it('writes the meta line of directories and files', () => {
    const cases = [
      [{ is_dir: true, mode: 'rwxr-xr-x', uid: 0 }, 'rwxr-xr-x · 0:-'],
      [{ is_dir: true, uid: 1000, gid: 1000 }, '目录 · 1000:1000'],
      [{ size: 2048, mode: '-rw-r--r--' }, '2.0 KB · -rw-r--r--'],
      [{}, '- · -'],
    ];
    for (const [file, line] of cases) assert.equal(rules.metaLine(file), line, JSON.stringify(file));
  });

  it('lists directories first, then names in natural order', () => {
    const files = [{ name: 'b10' }, { name: 'z', is_dir: true }, { name: 'b9' }, { name: 'A', is_dir: true }];
    assert.deepEqual(rules.sortFiles(files).map((f) => f.name), ['A', 'z', 'b9', 'b10']);
  });

  it('starts the permissions dialog from the twelve mode bits and never sends a recursive change of a file', () => {
    assert.equal(rules.initialMode({ is_dir: true, mode_bits: 0o2775, permissions: 0o775 }, normalizeMode), '2775');
    assert.equal(rules.initialMode({ permissions: 0o640 }, normalizeMode), '640');
    assert.equal(rules.initialMode({ mode: 'garbage' }, normalizeMode), '644');
    assert.equal(rules.initialMode({ is_dir: true }, normalizeMode), '755');
    const cases = [
      [{ path: '/f' }, { mode: '0o600', uid: '1', gid: '2', recursive: true }, { mode: '600', recursive: false }],
      [{ path: '/d', is_dir: true }, { mode: 'x', uid: '0', gid: '0', recursive: true }, { mode: '2775', recursive: true }],
      [{ path: '/d', is_dir: true }, { mode: '2755', uid: '0', gid: '0', recursive: false }, { mode: '2755', recursive: false }],
    ];
    for (const [file, values, expected] of cases) {
      const body = rules.permissionsBody(file, values, '2775', normalizeMode);
      assert.deepEqual(body, { path: file.path, uid: Number(values.uid), gid: Number(values.gid), ...expected });
    }
  });

  it('escapes the entry id and the query of transfer addresses', () => {
    assert.equal(rules.uploadURL('a/b', '/srv/x y', 'n&m.txt'), '/api/ssh/entries/a%2Fb/files/upload?path=%2Fsrv%2Fx+y&name=n%26m.txt');
    assert.equal(rules.downloadURL('e1', '.'), '/api/ssh/entries/e1/files/download?path=.');
  });
});

describe('directory favourites', () => {
  beforeEach(() => {
    window.localStorage = fakeStorage();
  });

  it('keeps "." as it is, separately for each entry', () => {
    assert.equal(favorites.toggleFavorite('e1', '.'), true);
    assert.equal(favorites.toggleFavorite('e1', '/var/log/'), true);
    assert.deepEqual(favorites.favoritesOf('e1'), [{ path: '.', name: '.' }, { path: '/var/log/', name: 'log' }]);
    assert.deepEqual(favorites.favoritesOf('e2'), []);
    assert.equal(favorites.isFavorite('e2', '.'), false);
    assert.deepEqual(JSON.parse(window.localStorage.getItem(FILE_FAVORITES_STORAGE_KEY)), {
      e1: [{ path: '.', name: '.' }, { path: '/var/log/', name: 'log' }],
    });
    assert.equal(favorites.toggleFavorite('e1', '.'), false);
    favorites.removeFavorite('e1', '/var/log/');
    assert.deepEqual(JSON.parse(window.localStorage.getItem(FILE_FAVORITES_STORAGE_KEY)), {});
  });

  it('moves a favourite kept relative to the absolute path it resolves to', () => {
    const cases = [
      // A name that was only the old path's end follows the new path; one the
      // user chose stays; the other favourites keep their places.
      { before: [{ path: '.', name: '.' }, { path: '/srv', name: 'srv' }], from: '.', to: '/home/ops',
        after: [{ path: '/home/ops', name: 'ops' }, { path: '/srv', name: 'srv' }] },
      { before: [{ path: 'logs', name: '日志' }], from: 'logs', to: '/home/ops/logs', after: [{ path: '/home/ops/logs', name: '日志' }] },
      // Already kept under its absolute path: the relative copy goes.
      { before: [{ path: '/home/ops', name: 'ops' }, { path: '.', name: '.' }], from: '.', to: '/home/ops',
        after: [{ path: '/home/ops', name: 'ops' }] },
      // Not a favourite, or nothing resolved: nothing changes.
      { before: [{ path: '/srv', name: 'srv' }], from: 'x', to: '/x', after: [{ path: '/srv', name: 'srv' }] },
      { before: [{ path: 'x', name: 'x' }], from: 'x', to: '', after: [{ path: 'x', name: 'x' }] },
    ];
    for (const c of cases) {
      window.localStorage.setItem(FILE_FAVORITES_STORAGE_KEY, JSON.stringify({ e1: c.before, e2: c.before }));
      favorites.settleFavoritePath('e1', c.from, c.to);
      assert.deepEqual(favorites.favoritesOf('e1'), c.after, JSON.stringify(c));
      assert.deepEqual(favorites.favoritesOf('e2'), c.before, JSON.stringify(c));
    }
  });

  it('reads damaged storage as no favourites', () => {
    for (const text of ['not json', '[]', '{"e1": "x"}', '{"e1": [null, {"path": 3}, {"path": "/"}]}']) {
      window.localStorage.setItem(FILE_FAVORITES_STORAGE_KEY, text);
      const list = favorites.favoritesOf('e1');
      assert.deepEqual(list, text.includes('"/"') ? [{ path: '/', name: '/' }] : [], text);
    }
  });
});

describe('an upload batch', () => {
  let calls;
  let toasts;

  beforeEach(() => {
    calls = [];
    toasts = [];
    window.TavixHost = {
      toast: (text, kind = 'success') => toasts.push([kind, text]),
      friendlyError: (error) => error.message,
      api: async (path) => {
        calls.push(['api', path]);
        return { path: '/srv', files: [] };
      },
      refreshIcons: () => {},
    };
  });

  afterEach(() => {
    delete globalThis.fetch;
  });

  it('stops at the first failure and lists nothing again', async () => {
    globalThis.fetch = async (url, init) => {
      const name = new URL(url, 'http://page').searchParams.get('name');
      calls.push(['upload', name, init.body.get('file').name]);
      if (name === 'b.txt') return new Response('{"code":"sftp_upload_failed","error":"磁盘已满"}', { status: 502 });
      return new Response('{"data":{}}', { status: 200 });
    };
    const shell = { hostID: 'e1', files: { path: '/srv', loaded: true } };
    await uploadFiles(shell, ['a.txt', 'b.txt', 'c.txt'].map((name) => new File([name], name)));
    assert.deepEqual(calls, [['upload', 'a.txt', 'a.txt'], ['upload', 'b.txt', 'b.txt']]);
    assert.deepEqual(toasts, [['error', '磁盘已满']]);
    assert.equal(shell.files.uploadBusy, false);
  });

  it('reads a reply that is not JSON as the message, and lists again after a whole batch', async () => {
    let fail = true;
    globalThis.fetch = async () => (fail ? new Response('gateway down', { status: 503 }) : new Response('{}', { status: 200 }));
    const shell = { hostID: 'e1', files: { path: '/srv', loaded: true } };
    await uploadFiles(shell, [new File(['x'], 'x')]);
    fail = false;
    await uploadFiles(shell, [new File(['x'], 'x'), new File(['y'], 'y')]);
    assert.deepEqual(toasts, [['error', 'gateway down'], ['success', '已上传 2 个文件']]);
    assert.deepEqual(calls, [['api', '/ssh/entries/e1/files/list?path=%2Fsrv']]);
  });
});
