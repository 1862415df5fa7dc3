// The context menu of a shell's terminal surface.
import { runShortcutAction } from '../../terminal/clipboard.js';
import { host } from '../../terminal/host.js';
import { openTerminalMenu } from '../../terminal/menu.js';
import { openSearch } from '../../terminal/search-bar.js';
import { closeShell, restartShell } from './shell-end.js';
import { toggleShellSidePanel } from './side-panel.js';

function menuItems(shell) {
  const selected = Boolean(shell.terminal && shell.terminal.hasSelection());
  const action = (name) => () => runShortcutAction(shell, name);
  return [
    { label: '剪切', icon: 'scissors', keys: 'Ctrl+Shift+X', disabled: !selected, run: action('cut') },
    { label: '复制', icon: 'copy', keys: 'Ctrl+Shift+C', disabled: !selected, run: action('copy') },
    { label: '粘贴', icon: 'clipboard-paste', keys: 'Ctrl+Shift+V', run: action('paste') },
    { label: '全选', icon: 'text-select', keys: 'Ctrl+Shift+A', run: action('select-all') },
    { separator: true },
    { label: '搜索终端', icon: 'search', run: () => openSearch(shell) },
    { label: 'SFTP 文件', icon: 'folder-tree', run: () => toggleShellSidePanel(shell, 'files') },
    { label: '全局快捷命令', icon: 'zap', run: () => toggleShellSidePanel(shell, 'commands') },
    { separator: true },
    { label: '重新连接', icon: 'refresh-ccw', run: () => restartShell(shell) },
    { label: '清空当前显示', icon: 'eraser', keys: 'Ctrl+Shift+K', run: action('clear') },
    { label: '快捷键提示', icon: 'keyboard', run: () => host().openTerminalShortcutHelp() },
    { label: '关闭当前终端', icon: 'x', danger: true, run: () => closeShell(shell) },
  ];
}

export function openShellMenu(shell, event) {
  event.preventDefault();
  openTerminalMenu(shell, event, menuItems, '终端菜单');
}
