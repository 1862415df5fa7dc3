// The remote terminal protocol over the launcher's relay, with the back-off
// and the session id and output offset handed back on every reconnect.
import { api, friendlyError, serverPath, toast } from './host.js';
import { reconnectDelay } from './layout.js';
import { directoryCommand, clearInputOf } from './shell-input.js';
import { focusLater, sendInput, sendMessage, socketOpen } from './state.js';
import { setStatus } from './status.js';

const YELLOW = (text) => `\x1b[33m${text}\x1b[0m\r\n`;

// Hooks of the view: refit after open, and the side panel's platform.
export const connectionHooks = { refit: () => {}, platform: () => '' };

function ticketURL(session, ticket) {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = new URLSearchParams({
    ticket,
    sid: session.remoteSID || '',
    offset: String(session.offset > 0 ? session.offset : 0),
    cols: String((session.terminal && session.terminal.cols) || 80),
    rows: String((session.terminal && session.terminal.rows) || 24),
  });
  return `${scheme}//${window.location.host}/api/terminal/ws?${query}`;
}

export async function connect(session) {
  if (session.manualClose || socketOpen(session)) return;
  clearReconnectTimer(session);
  session.socketAttempt += 1;
  const attempt = session.socketAttempt;
  setStatus(session, session.reconnectAttempt > 0 ? 'reconnecting' : 'connecting');
  let ticket;
  try {
    const data = await api(serverPath(session.id, 'terminal/ticket'), { method: 'POST' });
    ticket = data && typeof data.ticket === 'string' ? data.ticket : '';
    if (!ticket) throw new Error('终端票据无效');
  } catch (error) {
    if (attempt === session.socketAttempt && !session.manualClose) scheduleReconnect(session, friendlyError(error));
    return;
  }
  if (attempt !== session.socketAttempt || session.manualClose) return;
  openSocket(session, ticket, attempt);
}

function openSocket(session, ticket, attempt) {
  let socket;
  try {
    socket = new WebSocket(ticketURL(session, ticket));
  } catch (_) {
    scheduleReconnect(session, '连接中断');
    return;
  }
  let opened = false;
  session.socket = socket;
  const current = () => session.socket === socket && attempt === session.socketAttempt;

  socket.addEventListener('open', () => {
    if (!current()) return;
    opened = true;
    session.reconnectAttempt = 0;
    setStatus(session, 'connected');
    if (session.pendingDirectory) navigateTerminalToDirectory(session, session.pendingDirectory);
    connectionHooks.refit(session);
    focusLater(session, 20);
  });
  socket.addEventListener('message', (event) => {
    if (current()) handleMessage(session, event.data);
  });
  socket.addEventListener('error', () => {
    if (current()) setStatus(session, 'reconnecting', '终端网络连接异常');
  });
  socket.addEventListener('close', () => {
    if (!current()) return;
    session.socket = null;
    if (session.manualClose) {
      setStatus(session, 'disconnected');
      return;
    }
    if (session.exited) {
      setStatus(session, 'ended', '远程终端进程已结束');
      return;
    }
    if (!opened && session.reconnectAttempt === 0 && session.terminal) {
      session.terminal.write(YELLOW('[终端连接未能建立，正在自动重试]'));
    }
    scheduleReconnect(session, '连接中断');
  });
}

export function handleMessage(session, data) {
  if (typeof data !== 'string') return;
  let message;
  try {
    message = JSON.parse(data);
  } catch (_) {
    return;
  }
  if (!message || typeof message !== 'object') return;
  const terminal = session.terminal;
  switch (message.type) {
    case 'sid':
      if (typeof message.data === 'string') session.remoteSID = message.data;
      break;
    case 'invalid':
      session.remoteSID = '';
      session.offset = 0;
      break;
    case 'output': {
      if (typeof message.offset === 'number' && Number.isFinite(message.offset) && message.offset >= 0) {
        session.offset = message.offset;
      }
      if (!terminal) break;
      // A snapshot redraws everything the remote still keeps.
      if (message.snap) terminal.write('\x1b[H\x1b[2J\x1b[3J');
      if (typeof message.data === 'string' && message.data) terminal.write(message.data);
      break;
    }
    case 'exit':
      session.exited = true;
      setStatus(session, 'ended', '远程终端进程已结束');
      break;
    default:
      break;
  }
}

export function clearReconnectTimer(session) {
  if (session.reconnectTimer) window.clearTimeout(session.reconnectTimer);
  session.reconnectTimer = 0;
}

// `reconnect` is the view's own opening when it is not this relay's.
export function scheduleReconnect(session, reason, reconnect = connect) {
  if (session.manualClose || session.reconnectTimer) return;
  const delay = reconnectDelay(session.reconnectAttempt);
  session.reconnectAttempt += 1;
  setStatus(session, 'reconnecting', `${reason}，${Math.ceil(delay / 1000)} 秒后重试`);
  session.reconnectTimer = window.setTimeout(() => {
    session.reconnectTimer = 0;
    reconnect(session);
  }, delay);
}

export function closeSocket(session) {
  const socket = session.socket;
  session.socket = null;
  if (socket) {
    try {
      socket.close();
    } catch (_) {
      // Already closing.
    }
  }
}

// "重新连接终端": a fresh remote shell.
export function restart(session) {
  if (session.manualClose) return;
  session.socketAttempt += 1;
  clearReconnectTimer(session);
  closeSocket(session);
  session.remoteSID = '';
  session.offset = 0;
  session.reconnectAttempt = 0;
  session.exited = false;
  if (session.terminal) session.terminal.reset();
  setStatus(session, 'connecting');
  connect(session);
}

// Changes the remote shell's directory, now or as soon as the socket opens.
// Answers whether the command was sent now.
export function navigateTerminalToDirectory(session, path) {
  const line = directoryCommand(path, connectionHooks.platform(session));
  if (line === null) {
    // No quoting keeps control characters from acting as keys at the prompt.
    session.pendingDirectory = '';
    toast('目录路径包含控制字符，无法在终端中切换。', 'error');
    return false;
  }
  session.pendingDirectory = String(path);
  if (!socketOpen(session)) return false;
  sendInput(session, clearInputOf(session.prefs) + line);
  session.pendingDirectory = '';
  return true;
}

export function sendResize(session, cols, rows) {
  sendMessage(session, { type: 'resize', cols, rows });
}
