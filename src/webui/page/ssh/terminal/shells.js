// A shell's life: its pane and terminal, its tab, reconnecting by hand and
// closing; and the close of a whole host.
import { handleTerminalKey, runShortcutAction } from '../../terminal/clipboard.js';
import { clearReconnectTimer, closeSocket } from '../../terminal/connection.js';
import { createEmulator } from '../../terminal/emulator.js';
import { api, friendlyError, h, host as services, icon, toast } from '../../terminal/host.js';
import { buildSearchBar } from '../../terminal/search-bar.js';
import { sendInput, sendMessage } from '../../terminal/state.js';
import { setDimensions, setStatus, shortcutButtons } from '../../terminal/status.js';
import { workspace } from '../hub.js';
import { entryByID, entryPath, state } from '../state.js';
import { firstOf, hostName, view } from './context.js';
import { newShellID, shellTitle } from './rules.js';
import { openShellMenu } from './shell-menu.js';
import { YELLOW_LINE, connectShellSocket } from './socket.js';
import { buildShellSidePanel, closeShellSidePanel } from './side-panel.js';
import {
  activateHost, activateShell, observeSurface, renderHostStatus, renderTerminalNav, showListIfShown,
} from './surface.js';

const CLIPBOARD_OPTIONS = Object.freeze({
  noSelection: '没有选中的终端文本',
  cutDone: '已复制',
  readFailed: '无法读取剪贴板，请检查权限',
  pasteWhileClosed: true,
});

function buildTab(shell) {
  const label = h('span', { className: 'terminal-tab-label' }, shell.title);
  const dot = h('span', { className: 'terminal-status-dot' });
  const main = h('button', {
    type: 'button', className: 'terminal-tab-main', role: 'tab', 'aria-selected': 'false',
    onclick: () => activateShell(shell),
  }, icon('terminal'), label, dot);
  const close = h('button', {
    type: 'button', className: 'terminal-tab-close', title: '关闭终端', 'aria-label': `关闭终端 ${shell.title}`,
    onclick: () => closeShell(shell),
  }, icon('x'));
  const root = h('div', { className: 'terminal-tab ssh-shell-tab', 'data-shell-id': shell.id }, main, close);
  return { root, main, dot, label, close };
}

function buildPane(shell) {
  const surface = h('div', { className: 'terminal-surface', 'data-terminal-surface': true });
  shell.statusLabel = h('span', { className: 'terminal-status-label' });
  shell.dimensions = h('span', { className: 'terminal-dimensions' }, '-- × --');
  shell.shortcuts = h('div', { className: 'terminal-shortcuts', hidden: true },
    shortcutButtons((action) => runShortcutAction(shell, action)));
  shell.statusLine = h('div', { className: 'terminal-statusline' }, shell.statusLabel, shell.dimensions, shell.shortcuts);
  const main = h('div', { className: 'terminal-main' }, buildSearchBar(shell), surface, shell.statusLine);
  shell.pane = h('div', { className: 'terminal-pane ssh-shell-pane', 'data-shell-id': shell.id, hidden: true },
    main, ...buildShellSidePanel(shell));
  shell.surface = surface;
  return surface;
}

export function createShell(host, { focus = true } = {}) {
  // First, so a missing emulator leaves nothing half-built behind.
  const { terminal, fit, search } = createEmulator();
  const shell = {
    id: newShellID(),
    hostID: host.id,
    title: shellTitle(host.shells.size),
    pane: null,
    terminal,
    fit,
    search,
    socket: null,
    socketAttempt: 0,
    reconnectAttempt: 0,
    reconnectTimer: 0,
    manualClose: false,
    status: 'connecting',
    statusDetail: '',
    pendingDirectory: '',
    sideKind: '',
    sidepanel: null,
    sidepanelResizer: null,
    files: null,
    clipboardOptions: CLIPBOARD_OPTIONS,
    onStatus: () => renderHostStatus(host.id),
  };
  const surface = buildPane(shell);
  shell.tab = buildTab(shell);
  // Kept aside until the surface is built; it takes every pane then.
  if (view.content) view.content.append(shell.pane);
  host.shells.set(shell.id, shell);
  host.activeShellID = shell.id;

  terminal.open(surface);
  terminal.attachCustomKeyEventHandler((event) => handleTerminalKey(shell, event));
  terminal.onData((data) => {
    if (!sendInput(shell, data)) terminal.write(YELLOW_LINE('[SSH 终端尚未连接]'));
  });
  terminal.onResize(({ cols, rows }) => {
    setDimensions(shell, cols, rows);
    sendMessage(shell, { type: 'resize', cols, rows });
  });
  surface.addEventListener('contextmenu', (event) => openShellMenu(shell, event));
  setStatus(shell, 'connecting');
  observeSurface(surface);
  if (focus) activateShell(shell);
  renderTerminalNav();
  connectShellSocket(shell);
  return shell;
}

export function openShell(host, options = {}) {
  if (!host || !state.hosts.has(host.id)) throw new Error('SSH 主机尚未连接');
  return createShell(host, options);
}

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
