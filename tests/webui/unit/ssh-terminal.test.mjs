// The SSH terminals' rules without a browser: the opening of a shell's
// socket with its retries, the output decoding across frames, what is typed
// for a change of directory, the side panel's width range and the page's keys.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

// A page just rich enough for the socket code: timers that run when told,
// the launcher's API and toasts, and sockets the test drives.
const timers = [];
const toasts = [];
let ticketAnswer = async () => ({ ticket: 't-1' });
const ticketCalls = [];
globalThis.window = {
  location: { protocol: 'http:', host: '127.0.0.1:9' },
  setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
  clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].fn = null; },
  TavixHost: {
    api: (path, options) => { ticketCalls.push([path, options]); return ticketAnswer(); },
    friendlyError: (error) => String(error.message || error),
    toast: (message, type) => toasts.push([message, type || '']),
  },
};
globalThis.document = { getElementById: () => null };
const sockets = [];
class FakeSocket extends EventTarget {
  static OPEN = 1;
  constructor(url) {
    super();
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    sockets.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.readyState = 3; }
  open() { this.readyState = 1; this.dispatchEvent(new Event('open')); }
  text(data) { this.dispatchEvent(Object.assign(new Event('message'), { data })); }
  bytes(list) { this.dispatchEvent(Object.assign(new Event('message'), { data: new Uint8Array(list).buffer })); }
  drop() { this.readyState = 3; this.dispatchEvent(new Event('close')); }
}
globalThis.WebSocket = FakeSocket;

const { connectShellSocket, enterDirectory } = await import('../../../src/webui/page/ssh/terminal/socket.js');
const { directoryInput, newShellID, sidePanelWidthRange, shellTitle } = await import('../../../src/webui/page/ssh/terminal/rules.js');
const { shortcutKeyAction } = await import('../../../src/webui/page/terminal/clipboard.js');
const { resizerKeyWidth } = await import('../../../src/webui/page/terminal/side-panel-control.js');
const { clampWidth } = await import('../../../src/webui/page/terminal/layout.js');

function fakeShell() {
  const written = [];
  return {
    id: 'ssh-shell-1-abcdef',
    hostID: 'e 1',
    // Writes are drawn at once: a write's callback runs before it returns.
    terminal: {
      cols: 100,
      rows: 30,
      buffer: { active: { cursorX: 0 } },
      write: (text, drawn) => {
        written.push(text);
        if (drawn) drawn();
      },
      focus() {},
    },
    fit: { fit() {} },
    pane: { hidden: false, getClientRects: () => [{}] },
    socket: null,
    socketAttempt: 0,
    reconnectAttempt: 0,
    reconnectTimer: 0,
    manualClose: false,
    status: '',
    statusDetail: '',
    pendingDirectory: '',
    written,
  };
}

// Lets the ticket request's promise settle.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function runNextTimer() {
  const timer = timers.find((t) => t.fn);
  assert.ok(timer, 'a retry is pending');
  const { fn, ms } = timer;
  timer.fn = null;
  fn();
  return ms;
}

describe('an SSH shell socket', () => {
  it('retries only while it never opened, backing off 1, 2, 4, 8 and then 10 seconds', async () => {
    const shell = fakeShell();
    await connectShellSocket(shell);
    assert.deepEqual(ticketCalls.at(-1), ['/ssh/entries/e%201/ticket', { method: 'POST' }]);
    const first = sockets.at(-1);
    const url = new URL(first.url);
    assert.equal(url.origin + url.pathname, 'ws://127.0.0.1:9/api/ssh/ws');
    assert.deepEqual(Object.fromEntries(url.searchParams), { ticket: 't-1', cols: '100', rows: '30' });
    assert.equal(first.binaryType, 'arraybuffer');

    const delays = [];
    const details = [];
    for (let i = 0; i < 6; i += 1) {
      sockets.at(-1).drop();
      assert.equal(shell.status, 'reconnecting');
      details.push(shell.statusDetail);
      delays.push(runNextTimer());
      await settle();
      assert.equal(shell.status, 'reconnecting', 'a counted retry opens as reconnecting');
    }
    assert.deepEqual(delays, [1000, 2000, 4000, 8000, 10000, 10000]);
    assert.deepEqual(details, [1, 2, 4, 8, 10, 10].map((s) => `终端未能建立连接，${s} 秒后重试`));

    // The socket that finally opens: ready resets the count; a later drop
    // waits for the user.
    const live = sockets.at(-1);
    live.open();
    live.text(JSON.stringify({ type: 'ready', connected: true }));
    assert.equal(shell.status, 'connected');
    assert.equal(shell.reconnectAttempt, 0);
    live.drop();
    assert.equal(shell.status, 'disconnected');
    assert.equal(shell.statusDetail, '终端连接已断开');
    assert.ok(shell.written.some((text) => text.includes('[SSH 终端连接已断开]')));
    assert.equal(timers.filter((t) => t.fn).length, 0, 'no retry after an opened socket closed');
  });

  it('ignores the events of a socket that is no longer the shell\'s own', async () => {
    const shell = fakeShell();
    await connectShellSocket(shell);
    const old = sockets.at(-1);
    shell.socket = null;
    await connectShellSocket(shell);
    const current = sockets.at(-1);
    old.open();
    old.text(JSON.stringify({ type: 'ready' }));
    old.bytes([0x6f, 0x6c, 0x64]);
    old.drop();
    assert.equal(shell.status, 'connecting');
    assert.deepEqual(shell.written, []);
    assert.equal(shell.socket, current);
    assert.equal(timers.filter((t) => t.fn).length, 0);
  });

  it('stops without a retry when no ticket comes, and says why in the terminal', async () => {
    const cases = [
      [async () => ({}), '未取得 SSH 终端票据'],
      [async () => { throw new Error('SSH 主机连接已关闭'); }, 'SSH 主机连接已关闭'],
    ];
    for (const [answer, message] of cases) {
      ticketAnswer = answer;
      const shell = fakeShell();
      const before = sockets.length;
      await connectShellSocket(shell);
      assert.equal(shell.status, 'disconnected');
      assert.equal(shell.statusDetail, message);
      assert.deepEqual(shell.written, [`\x1b[31m[${message}]\x1b[0m\r\n`]);
      assert.equal(sockets.length, before);
      assert.equal(timers.filter((t) => t.fn).length, 0);
    }
    ticketAnswer = async () => ({ ticket: 't-1' });
  });

  it('joins characters split between frames and writes plain text as it is', async () => {
    const shell = fakeShell();
    await connectShellSocket(shell);
    const socket = sockets.at(-1);
    socket.open();
    const bytes = [...Buffer.from('中文✓ ok')];
    socket.bytes(bytes.slice(0, 2));
    socket.bytes(bytes.slice(2, 7));
    socket.bytes(bytes.slice(7));
    socket.text('plain notice');
    socket.text(JSON.stringify({ type: 'other' }));
    assert.equal(shell.written.join(''), '中文✓ okplain notice');
  });

  it('enters a directory once the shell is ready, and refuses a path with control characters', async () => {
    const shell = fakeShell();
    await connectShellSocket(shell);
    const socket = sockets.at(-1);
    toasts.length = 0;
    assert.equal(enterDirectory(shell, "/srv/it's here"), false);
    assert.equal(shell.pendingDirectory, "/srv/it's here");
    socket.open();
    socket.text(JSON.stringify({ type: 'ready' }));
    assert.deepEqual(socket.sent, [{ type: 'input', data: "\u0015cd -- '/srv/it'\\''s here'\n" }]);
    assert.equal(shell.pendingDirectory, '');
    assert.equal(enterDirectory(shell, '/tmp/a\nrm -rf ~'), false);
    assert.equal(socket.sent.length, 1);
    assert.deepEqual(toasts.map(([m]) => m), ['终端尚未连接，将在连接后定位目录', '终端已定位到远程目录', '目录路径包含控制字符，无法在终端中切换。']);
  });
});

describe('SSH terminal rules', () => {
  it('quotes every directory and refuses control characters', () => {
    const cases = [
      ['/var/log', "\u0015cd -- '/var/log'\n"],
      ['-rf', "\u0015cd -- '-rf'\n"],
      ["/a'b", "\u0015cd -- '/a'\\''b'\n"],
      ['/$(touch x) `y` ;z', "\u0015cd -- '/$(touch x) `y` ;z'\n"],
      ['/目录 空格', "\u0015cd -- '/目录 空格'\n"],
      ['/a\rb', null], ['/a\u0015b', null], ['/a\u007fb', null], ['/a\tb', null], ['', null],
    ];
    for (const [path, expected] of cases) assert.equal(directoryInput(path), expected, JSON.stringify(path));
  });

  it('keeps the side panel between 300 pixels and 60 % of the pane', () => {
    const cases = [
      // pane, asked, applied
      [600, 200, 300], [600, 340, 340], [600, 500, 360],
      [400, 200, 300], [400, 360, 300],
      [1001, 9999, 600], [0, 320, 300],
    ];
    for (const [pane, asked, applied] of cases) assert.equal(clampWidth(asked, sidePanelWidthRange(pane)), applied, `${pane}/${asked}`);
    const range = sidePanelWidthRange(1000);
    assert.deepEqual(
      [['ArrowLeft', false], ['ArrowLeft', true], ['ArrowRight', false], ['ArrowRight', true], ['Home', false], ['End', false], ['Enter', false]]
        .map(([key, shift]) => resizerKeyWidth(key, shift, 400, range)),
      [424, 464, 376, 336, 300, 600, null],
    );
  });

  it('takes Ctrl+Shift+C/X/V/A/K for the page, by key or by physical key', () => {
    const key = (over) => ({ type: 'keydown', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, isComposing: false, key: 'C', code: 'KeyC', ...over });
    const cases = [
      [{}, 'copy'], [{ key: 'x', code: 'KeyX' }, 'cut'], [{ key: 'V', code: 'KeyV' }, 'paste'],
      [{ key: 'A', code: 'KeyA' }, 'select-all'], [{ key: 'K', code: 'KeyK' }, 'clear'],
      // A layout that names the key otherwise still finds it by its place.
      [{ key: 'С', code: 'KeyC' }, 'copy'],
      [{ ctrlKey: false }, ''], [{ shiftKey: false }, ''], [{ altKey: true }, ''], [{ metaKey: true }, ''],
      [{ isComposing: true }, ''], [{ type: 'keyup' }, ''], [{ key: 'D', code: 'KeyD' }, ''],
    ];
    for (const [over, action] of cases) assert.equal(shortcutKeyAction(key(over)), action, JSON.stringify(over));
  });

  it('numbers shells and gives them ids of the expected form', () => {
    assert.equal(shellTitle(0), '终端 1');
    assert.equal(shellTitle(2), '终端 3');
    assert.match(newShellID(1700000000000), /^ssh-shell-1700000000000-[0-9a-z]{6}$/);
  });
});
