// The terminal view's state: its sessions (one per server id) and what all
// of them share.
import { storageGet } from '../core/storage.js';
import { parseStoredWidth } from './layout.js';

export const SIDEPANEL_WIDTH_STORAGE_KEY = 'tavix-terminal-sidepanel-width';
export const GLOBAL_COMMANDS_UPDATED_EVENT = 'tavix:global-commands-updated';

export const sessions = new Map();

export const view = {
  built: false,
  root: null,
  tabs: null,
  content: null,
  empty: null,
  activeId: '',
  // Numbers every session's creation, so the last created one is known.
  created: 0,
};

export const globalCommands = { commands: [], loaded: false, loading: null, revision: 0 };

export const sidePanelState = { width: parseStoredWidth(storageGet(SIDEPANEL_WIDTH_STORAGE_KEY)), dragging: null };

export function activeSession() {
  return sessions.get(view.activeId) || null;
}

export function socketOpen(session) {
  return Boolean(session && session.socket && session.socket.readyState === WebSocket.OPEN);
}

export function serverName(session) {
  return String((session.server && session.server.name) || session.id);
}

// Sends one message of the remote terminal protocol; false when not open.
export function sendMessage(session, message) {
  if (!socketOpen(session)) return false;
  try {
    session.socket.send(JSON.stringify(message));
    return true;
  } catch (_) {
    return false;
  }
}

export function sendInput(session, data) {
  return sendMessage(session, { type: 'input', data: String(data) });
}

export function focusLater(session, ms) {
  window.setTimeout(() => {
    if (!session.manualClose && session.terminal) session.terminal.focus();
  }, ms);
}
