// A session's status: the sub-tab's dot and tooltip, and the status line,
// which shows the size while not connected and the shortcut buttons while
// connected.
import { h } from './host.js';

const LABELS = {
  connecting: '连接中',
  connected: '已连接',
  reconnecting: '重连中',
  disconnected: '已断开',
  ended: '已结束',
};

export const SHORTCUTS = [
  ['cut', '剪切（Ctrl+Shift+X）', 'Ctrl+Shift+X', '剪切'],
  ['copy', '复制（Ctrl+Shift+C）', 'Ctrl+Shift+C', '复制'],
  ['paste', '粘贴（Ctrl+Shift+V）', 'Ctrl+Shift+V', '粘贴'],
  ['select-all', '全选（Ctrl+Shift+A）', 'Ctrl+Shift+A', '全选'],
  ['clear', '清屏（Ctrl+Shift+K）', 'Ctrl+Shift+K', '清屏'],
];

export function statusLabel(status) {
  return LABELS[status] || LABELS.disconnected;
}

export function setStatus(session, status, detail = '') {
  session.status = status;
  session.statusDetail = String(detail || '');
  renderStatus(session);
}

export function renderStatus(session) {
  const label = statusLabel(session.status);
  const tooltip = session.statusDetail || label;
  if (session.tab) {
    session.tab.dot.className = `terminal-status-dot is-${session.status}`;
    session.tab.dot.title = tooltip;
    session.tab.root.setAttribute('data-status', session.status);
  }
  if (session.statusLine) {
    session.statusLabel.textContent = label;
    session.statusLabel.title = tooltip;
    session.statusLine.setAttribute('data-status', session.status);
    const connected = session.status === 'connected';
    session.dimensions.hidden = connected;
    session.shortcuts.hidden = !connected;
  }
  // A view that shows the status elsewhere too (a parent tab) follows it.
  if (typeof session.onStatus === 'function') session.onStatus(session);
}

export function setDimensions(session, cols, rows) {
  if (session.dimensions) session.dimensions.textContent = cols && rows ? `${cols} × ${rows}` : '-- × --';
}

export function shortcutButtons(onAction) {
  return SHORTCUTS.map(([action, label, keys, text]) => h('button', {
    type: 'button',
    className: 'terminal-shortcut',
    title: label,
    'aria-label': label,
    'data-shortcut': action,
    onclick: () => onAction(action),
  }, h('kbd', null, keys), h('span', null, text)));
}
