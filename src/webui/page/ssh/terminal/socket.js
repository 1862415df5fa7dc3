// A shell's websocket to the launcher's SSH bridge: a single-use ticket per
// opening, the "ready" greeting, output as UTF-8 bytes, and retries only for
// sockets that never opened (an opened one that drops waits for the user,
// so a shell that exited is not started again behind their back).
import { clearReconnectTimer, scheduleReconnect } from '../../terminal/connection.js';
import { api, friendlyError, toast } from '../../terminal/host.js';
import { sendInput, socketOpen } from '../../terminal/state.js';
import { setStatus } from '../../terminal/status.js';
import { workspace } from '../hub.js';
import { entryByID, entryPath, state } from '../state.js';
import { focusShell } from './context.js';
import { directoryInput, outputDecoder } from './rules.js';

const FIT_WAIT_MS = 30;

export const YELLOW_LINE = (text) => `\x1b[33m${text}\x1b[0m\r\n`;
const RED_LINE = (text) => `\x1b[31m[${text}]\x1b[0m\r\n`;

// The shell's last output usually leaves the cursor after its prompt; a
// notice starts on a fresh line all the same. The cursor is read once the
// output queued before it has been drawn.
function writeOnOwnLine(terminal, text) {
  terminal.write('', () => {
    terminal.write(terminal.buffer.active.cursorX > 0 ? `\r\n${text}` : text);
  });
}

function socketURL(shell, ticket) {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = new URLSearchParams({
    ticket,
    cols: String((shell.terminal && shell.terminal.cols) || 80),
    rows: String((shell.terminal && shell.terminal.rows) || 24),
  });
  return `${scheme}//${window.location.host}/api/ssh/ws?${query}`;
}

// True when the pane shows and the terminal took its size.
function fitNow(shell) {
  if (!shell.fit || !shell.pane || shell.pane.hidden || shell.pane.getClientRects().length === 0) return false;
  try {
    shell.fit.fit();
    return true;
  } catch (_) {
    return false;
  }
}

// One connect per host at a time, shared by every shell that finds the
// host's connection gone.
const reconnectingHosts = new Map();

// The launcher dropped the host's connection (the server closed it or the
// network died): connect the host again, with its saved credentials, or
// asking for them when it has none. Answers whether it is connected.
function reconnectHost(hostID) {
  const pending = reconnectingHosts.get(hostID);
  if (pending) return pending;
  const open = state.hosts.get(hostID);
  const entry = entryByID(hostID) || (open && open.entry);
  if (!entry || typeof workspace.connectEntry !== 'function') return Promise.resolve(false);
  const connecting = Promise.resolve()
    .then(() => workspace.connectEntry(entry, { reconnect: true }))
    .then((connected) => connected === true, () => false)
    .finally(() => reconnectingHosts.delete(hostID));
  reconnectingHosts.set(hostID, connecting);
  return connecting;
}

async function takeTicket(shell) {
  const data = await api(entryPath(shell.hostID, '/ticket'), { method: 'POST' });
  const ticket = data && typeof data.ticket === 'string' ? data.ticket : '';
  if (!ticket) throw new Error('未取得 SSH 终端票据');
  return ticket;
}

export async function connectShellSocket(shell) {
  if (shell.manualClose || socketOpen(shell)) return;
  clearReconnectTimer(shell);
  shell.socketAttempt += 1;
  const attempt = shell.socketAttempt;
  const stale = () => attempt !== shell.socketAttempt || shell.manualClose;
  setStatus(shell, shell.reconnectAttempt > 0 ? 'reconnecting' : 'connecting');
  let ticket = '';
  try {
    try {
      ticket = await takeTicket(shell);
    } catch (error) {
      if (stale() || !error || error.code !== 'ssh_not_connected') throw error;
      if (!(await reconnectHost(shell.hostID)) || stale()) throw error;
      ticket = await takeTicket(shell);
    }
  } catch (error) {
    if (stale()) return;
    const message = friendlyError(error);
    setStatus(shell, 'disconnected', message);
    if (shell.terminal) shell.terminal.write(RED_LINE(message));
    return;
  }
  if (stale()) return;
  if (!fitNow(shell)) {
    await new Promise((resolve) => window.setTimeout(resolve, FIT_WAIT_MS));
    if (stale()) return;
  }
  openSocket(shell, ticket, attempt);
}

function openSocket(shell, ticket, attempt) {
  let socket;
  try {
    socket = new WebSocket(socketURL(shell, ticket));
  } catch (_) {
    scheduleShellReconnect(shell, '终端未能建立连接');
    return;
  }
  socket.binaryType = 'arraybuffer';
  const decoder = outputDecoder();
  let opened = false;
  shell.socket = socket;
  const current = () => shell.socket === socket && attempt === shell.socketAttempt;

  socket.addEventListener('open', () => {
    if (!current()) return;
    opened = true;
    focusShell(shell);
  });
  socket.addEventListener('message', (event) => {
    if (!current()) return;
    if (typeof event.data === 'string') handleText(shell, event.data);
    else if (event.data instanceof ArrayBuffer && shell.terminal) {
      const text = decoder.write(new Uint8Array(event.data));
      if (text) shell.terminal.write(text);
    }
  });
  socket.addEventListener('error', () => {
    if (current()) setStatus(shell, 'reconnecting', '终端网络异常');
  });
  socket.addEventListener('close', () => {
    if (!current()) return;
    shell.socket = null;
    const rest = decoder.end();
    if (rest && shell.terminal) shell.terminal.write(rest);
    if (shell.manualClose) {
      setStatus(shell, 'disconnected');
      return;
    }
    setStatus(shell, 'disconnected', '终端连接已断开');
    if (shell.terminal) writeOnOwnLine(shell.terminal, YELLOW_LINE('[SSH 终端连接已断开]'));
    if (!opened) scheduleShellReconnect(shell, '终端未能建立连接');
  });
}

function handleText(shell, text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (_) {
    if (shell.terminal) shell.terminal.write(text);
    return;
  }
  if (!message || typeof message !== 'object' || message.type !== 'ready') return;
  shell.reconnectAttempt = 0;
  setStatus(shell, 'connected');
  if (shell.pendingDirectory) {
    const path = shell.pendingDirectory;
    shell.pendingDirectory = '';
    enterDirectory(shell, path);
  }
}

// 1, 2, 4, 8, 10, 10 … seconds; one pending retry, none after a close by the user.
export function scheduleShellReconnect(shell, reason) {
  scheduleReconnect(shell, reason, connectShellSocket);
}

// Ctrl+U and `cd -- '<path>'`, now or once the shell is ready.
export function enterDirectory(shell, path) {
  if (!shell || shell.manualClose) return false;
  const input = directoryInput(path);
  if (input === null) {
    toast('目录路径包含控制字符，无法在终端中切换。', 'error');
    return false;
  }
  if (!socketOpen(shell) || shell.status !== 'connected') {
    shell.pendingDirectory = String(path);
    toast('终端尚未连接，将在连接后定位目录');
    return false;
  }
  sendInput(shell, input);
  focusShell(shell);
  toast('终端已定位到远程目录');
  return true;
}
