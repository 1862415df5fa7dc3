// A shell's end: reconnecting it by hand, closing it, and the close of a
// whole host with all of its shells.
import { clearReconnectTimer, closeSocket } from '../../terminal/connection.js';
import { api, friendlyError, host as services, toast } from '../../terminal/host.js';
import { sendMessage } from '../../terminal/state.js';
import { setStatus } from '../../terminal/status.js';
import { workspace } from '../hub.js';
import { entryByID, entryPath, state } from '../state.js';
import { firstOf, hostName } from './context.js';
import { connectShellSocket } from './socket.js';
import { closeShellSidePanel } from './side-panel.js';
import { activateHost, activateShell, observeSurface, renderTerminalNav, showListIfShown } from './surface.js';

export function restartShell(shell) {
  if (!shell) return;
  shell.socketAttempt += 1;
  clearReconnectTimer(shell);
  shell.manualClose = false;
  shell.reconnectAttempt = 0;
  closeSocket(shell);
  if (shell.terminal) shell.terminal.reset();
  setStatus(shell, 'connecting');
  connectShellSocket(shell);
}

// Ends the shell on both sides and takes it off the page.
function discardShell(host, shell) {
  shell.manualClose = true;
  shell.socketAttempt += 1;
  clearReconnectTimer(shell);
  sendMessage(shell, { type: 'close' });
  closeSocket(shell);
  shell.status = 'disconnected';
  if (shell.sideKind) closeShellSidePanel(shell);
  observeSurface(shell.surface, false);
  try {
    shell.terminal.dispose();
  } catch (_) {
    // Already gone with its element.
  }
  shell.terminal = null;
  shell.pane.remove();
  shell.tab.root.remove();
  host.shells.delete(shell.id);
  if (host.activeShellID === shell.id) host.activeShellID = '';
}

function markEntryInactive(id) {
  const entry = entryByID(id);
  if (entry) entry.active = false;
}

function forgetHost(host) {
  state.hosts.delete(host.id);
  markEntryInactive(host.id);
  if (state.activeHostID === host.id) {
    const next = firstOf(state.hosts);
    state.activeHostID = next ? next.id : '';
  }
}

function afterHostGone() {
  if (typeof workspace.renderList === 'function') workspace.renderList();
  renderTerminalNav();
  if (state.hosts.size === 0) showListIfShown();
  else activateHost(state.activeHostID);
}

function lowerActiveCount() {
  state.activeCount = Math.max(0, (Number(state.activeCount) || 0) - 1);
}

export async function closeShell(shell, { confirm = true, silent = false } = {}) {
  const host = state.hosts.get(shell.hostID);
  if (!host || !host.shells.has(shell.id)) return false;
  if (confirm) {
    const message = host.shells.size === 1
      ? '这是该主机的最后一个终端，关闭后会断开 SSH 主机连接。'
      : `确定关闭“${shell.title}”吗？`;
    if (!(await services().confirmDialog('关闭 SSH 终端', message, '关闭', true))) return false;
    if (state.hosts.get(shell.hostID) !== host || !host.shells.has(shell.id)) return false;
  }
  discardShell(host, shell);
  if (host.shells.size > 0) {
    activateShell(firstOf(host.shells));
    return true;
  }
  forgetHost(host);
  api(entryPath(host.id, '/disconnect'), { method: 'POST' }).then(() => {
    lowerActiveCount();
    renderTerminalNav();
    if (typeof workspace.renderList === 'function') workspace.renderList();
  }, (error) => {
    if (!silent) toast(friendlyError(error), 'error');
  });
  afterHostGone();
  return true;
}

export async function disconnectHost(hostID, { silent = false, confirm = false } = {}) {
  const host = state.hosts.get(String(hostID));
  if (!host) return false;
  if (confirm) {
    const ok = await services().confirmDialog('断开 SSH 主机', `确定断开“${hostName(host)}”及其全部终端吗？`, '断开', true);
    if (!ok || state.hosts.get(host.id) !== host) return false;
  }
  try {
    await api(entryPath(host.id, '/disconnect'), { method: 'POST' });
  } catch (error) {
    if (!silent) toast(friendlyError(error), 'error');
  }
  if (state.hosts.get(host.id) !== host) return false;
  for (const shell of Array.from(host.shells.values())) discardShell(host, shell);
  forgetHost(host);
  lowerActiveCount();
  afterHostGone();
  if (!silent) toast('SSH 主机已断开');
  return true;
}

// The launcher reports the host's connection gone: its shells say so.
export function markHostShellsDisconnected(hostID, detail = '主机连接已关闭') {
  const host = state.hosts.get(String(hostID));
  if (!host) return;
  for (const shell of host.shells.values()) {
    clearReconnectTimer(shell);
    setStatus(shell, 'disconnected', detail);
  }
}
