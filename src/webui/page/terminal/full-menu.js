// The context menu of the terminal surface: clipboard, favourites and quick
// commands, and closing the terminal.
import { runShortcutAction } from './clipboard.js';
import {
  commandsOf, editTerminalCommand, loadGlobalCommands, loadTerminalPrefs, removeTerminalCommand, runTerminalShortcut,
} from './commands.js';
import { editTerminalFavorite, favoriteLabel, loadFileFavorites, openFavorite, removeFileFavorite } from './favorites.js';
import { host } from './host.js';
import { openTerminalMenu, redrawTerminalMenu } from './menu.js';
import { filesContext } from './side-panel.js';
import { globalCommands, socketOpen } from './state.js';

function favoriteItems(session) {
  const files = session.files;
  const items = [{ label: '新增目录收藏', icon: 'folder-plus', run: () => editTerminalFavorite(session, -1) }];
  if (!files.favoritesLoaded) items.push({ label: '正在读取收藏夹', disabled: true });
  else if (!files.favorites.length) items.push({ label: '暂无收藏夹', disabled: true });
  else {
    files.favorites.forEach((favorite, index) => items.push({
      label: favoriteLabel(favorite),
      icon: 'folder',
      title: favorite.path,
      run: () => openFavorite(session, favorite, filesContext(session)),
      actions: [
        { label: '编辑收藏', icon: 'pencil', run: () => editTerminalFavorite(session, index) },
        { label: '删除收藏', icon: 'trash-2', danger: true, run: () => removeFileFavorite(session, favorite, true) },
      ],
    }));
  }
  return items;
}

function commandItems(session, scope, loaded) {
  if (!loaded) return [{ label: '正在读取快捷命令', disabled: true }];
  const list = commandsOf(session, scope);
  if (!list.length) return [{ label: '暂无快捷命令', disabled: true }];
  return list.map((command, index) => ({
    label: String(command.name || command.cmd || ''),
    icon: command.direct ? 'play' : 'text-cursor-input',
    title: String(command.cmd ?? ''),
    run: () => runTerminalShortcut(session, command),
    actions: [
      { label: '编辑快捷命令', icon: 'pencil', run: () => editTerminalCommand(session, scope, index) },
      { label: '删除快捷命令', icon: 'trash-2', danger: true, run: () => removeTerminalCommand(session, scope, index) },
    ],
  }));
}

function menuItems(session) {
  const selected = Boolean(session.terminal && session.terminal.hasSelection());
  return [
    { label: '剪切', icon: 'scissors', keys: 'Ctrl+Shift+X', disabled: !selected, run: () => runShortcutAction(session, 'cut') },
    { label: '复制', icon: 'copy', keys: 'Ctrl+Shift+C', disabled: !selected, run: () => runShortcutAction(session, 'copy') },
    { label: '粘贴', icon: 'clipboard-paste', keys: 'Ctrl+Shift+V', disabled: !socketOpen(session), run: () => runShortcutAction(session, 'paste') },
    { label: '全选', icon: 'text-select', keys: 'Ctrl+Shift+A', run: () => runShortcutAction(session, 'select-all') },
    { label: '清空当前显示', icon: 'eraser', keys: 'Ctrl+Shift+K', run: () => runShortcutAction(session, 'clear') },
    { label: '快捷键提示', icon: 'keyboard', run: () => host().openTerminalShortcutHelp() },
    { separator: true },
    { label: '收藏夹', icon: 'star', submenu: favoriteItems(session) },
    {
      label: '快捷命令',
      icon: 'zap',
      submenu: [
        { heading: '远程快捷命令' },
        { label: '新增远程快捷命令', icon: 'plus', run: () => editTerminalCommand(session, 'remote', -1) },
        ...commandItems(session, 'remote', Boolean(session.prefs)),
        { separator: true },
        { heading: '全局快捷命令' },
        ...commandItems(session, 'global', globalCommands.loaded),
        { label: '新增全局快捷命令', icon: 'plus', run: () => editTerminalCommand(session, 'global', -1) },
      ],
    },
    { separator: true },
    { label: '关闭当前终端', icon: 'x', danger: true, run: () => session.requestClose() },
  ];
}

export function openFullMenu(session, event) {
  event.preventDefault();
  const handle = openTerminalMenu(session, event, menuItems, '终端菜单');
  const settle = (promise) => Promise.resolve(promise).catch(() => null);
  Promise.all([settle(loadTerminalPrefs(session)), settle(loadFileFavorites(session)), settle(loadGlobalCommands(true))])
    .then(() => redrawTerminalMenu(handle));
}
