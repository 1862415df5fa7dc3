// A shell's birth: its pane and terminal, its tab, its socket.
import { handleTerminalKey, runShortcutAction } from '../../terminal/clipboard.js';
import { createEmulator } from '../../terminal/emulator.js';
import { h, icon } from '../../terminal/host.js';
import { buildSearchBar } from '../../terminal/search-bar.js';
import { sendInput, sendMessage } from '../../terminal/state.js';
import { setDimensions, setStatus, shortcutButtons } from '../../terminal/status.js';
import { state } from '../state.js';
import { view } from './context.js';
import { newShellID, shellTitle } from './rules.js';
import { closeShell } from './shell-end.js';
import { openShellMenu } from './shell-menu.js';
import { YELLOW_LINE, connectShellSocket } from './socket.js';
import { buildShellSidePanel } from './side-panel.js';
import { activateShell, observeSurface, renderHostStatus, renderTerminalNav } from './surface.js';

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
