// The terminal surface of the SSH workspace, built once: the toolbar with
// the host tabs and tools, the shell bar with "新终端", and the panes'
// container; and what its buttons do.
import { h, icon, refreshIcons } from '../../terminal/host.js';
import { openSearch } from '../../terminal/search-bar.js';
import { state } from '../state.js';
import { activeHost, activeShell, view } from './context.js';
import { closeShell, disconnectHost, restartShell } from './shell-end.js';
import { openShell } from './shells.js';
import { toggleShellSidePanel } from './side-panel.js';
import { renderTerminalNav, watchResizes } from './surface.js';

// The host tabs are redrawn often; their close buttons answer here.
function onHostTabClick(event) {
  const close = event.target.closest('.terminal-tab-close');
  const tab = close && close.closest('[data-host-id]');
  if (tab) disconnectHost(tab.getAttribute('data-host-id'), { confirm: true });
}

function toolButton(name, label, tool, run) {
  return h('button', {
    type: 'button',
    className: `icon-button terminal-tool${tool === 'close' ? ' is-danger' : ''}`,
    title: label,
    'aria-label': label,
    'data-tool': tool,
    onclick: () => {
      const shell = activeShell();
      if (shell) run(shell);
    },
  }, icon(name));
}

export function buildTerminalSurface(container) {
  if (view.built && view.root && view.root.isConnected) return view.root;
  view.hostTabs = h('div', {
    className: 'terminal-tabs ssh-host-tabs', role: 'tablist', 'aria-label': 'SSH 主机', onclick: onHostTabClick,
  });
  view.shellTabs = h('div', { className: 'terminal-tabs ssh-shell-tabs', role: 'tablist', 'aria-label': 'SSH 终端' });
  view.newShellButton = h('button', {
    type: 'button',
    className: 'button ssh-new-shell',
    onclick: () => {
      const host = activeHost();
      if (host) openShell(host, { focus: true });
    },
  }, icon('plus'), h('span', null, '新终端'));
  const tools = h('div', { className: 'terminal-actions' },
    toolButton('search', '搜索终端内容', 'search', openSearch),
    toolButton('folder-tree', 'SFTP 文件', 'files', (shell) => toggleShellSidePanel(shell, 'files')),
    toolButton('zap', '全局快捷命令', 'commands', (shell) => toggleShellSidePanel(shell, 'commands')),
    toolButton('refresh-ccw', '重新连接当前终端', 'reconnect', restartShell),
    toolButton('x', '关闭当前终端', 'close', (shell) => closeShell(shell)));
  view.empty = h('div', { className: 'terminal-empty ssh-terminal-empty' },
    icon('terminal'),
    h('h2', null, '尚未打开 SSH 终端'),
    h('p', null, '返回条目列表并双击一台主机，或选择“新终端”。'));
  view.content = h('div', { className: 'terminal-content ssh-terminal-content' }, view.empty);
  view.root = h('div', { className: 'terminal-root ssh-terminal' },
    h('div', { className: 'terminal-toolbar ssh-terminal-toolbar' }, view.hostTabs, tools),
    h('div', { className: 'ssh-shell-bar' }, view.shellTabs, view.newShellButton),
    view.content);
  // Panes of shells opened before the surface was (re)built.
  for (const host of state.hosts.values()) {
    for (const shell of host.shells.values()) view.content.append(shell.pane);
  }
  container.append(view.root);
  view.built = true;
  watchResizes();
  renderTerminalNav();
  refreshIcons();
  return view.root;
}
