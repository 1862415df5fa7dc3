// The SSH terminal view's elements and the questions about what shows; the
// other modules of the view share them.
import { state } from '../state.js';

export const view = {
  built: false,
  root: null,
  hostTabs: null,
  shellTabs: null,
  newShellButton: null,
  content: null,
  empty: null,
};

export function firstOf(map) {
  for (const value of map.values()) return value;
  return null;
}

export function activeHost() {
  return state.hosts.get(state.activeHostID) || null;
}

export function activeShell() {
  const host = activeHost();
  return host ? host.shells.get(host.activeShellID) || null : null;
}

export function hostOf(shell) {
  return shell ? state.hosts.get(shell.hostID) || null : null;
}

export function hostName(host) {
  return String((host && host.entry && host.entry.name) || (host && host.id) || '');
}

function shown(el) {
  return Boolean(el && el.isConnected && !el.hidden && el.getClientRects().length > 0);
}

// The SSH page shows and, in it, the terminal surface rather than the list.
export function surfaceShown() {
  return shown(document.getElementById('ssh-view')) && shown(view.root);
}

// Only the active shell of the active host, on a shown surface, takes focus.
export function canFocus(shell) {
  if (!shell || shell.manualClose || !shell.terminal || !surfaceShown()) return false;
  const host = hostOf(shell);
  return Boolean(host && state.activeHostID === host.id && host.activeShellID === shell.id && shown(shell.pane));
}

export function focusShell(shell) {
  if (canFocus(shell)) shell.terminal.focus();
}
