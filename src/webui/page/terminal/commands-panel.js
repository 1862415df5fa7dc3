// The side panel "收藏夹与快捷命令": directory favourites, the remote
// account's quick commands and the launcher's global ones.
import {
  commandHooks, commandsOf, editTerminalCommand, fillTerminalCommand, loadGlobalCommands, loadTerminalPrefs,
  removeTerminalCommand, runTerminalShortcut,
} from './commands.js';
import { editTerminalFavorite, favoriteLabel, loadFileFavorites, openFavorite, removeFileFavorite } from './favorites.js';
import { friendlyError, h, icon, refreshIcons, toast } from './host.js';
import { copyText } from './clipboard.js';
import { openTerminalMenu } from './menu.js';

function section(title, help, addLabel, onAdd, body) {
  return h('section', { className: 'terminal-tools-section' },
    h('header', { className: 'terminal-tools-section-head' },
      h('div', null, h('h3', null, title), h('p', null, help)),
      h('button', { type: 'button', className: 'icon-button', title: addLabel, 'aria-label': addLabel, onclick: onAdd }, icon('plus'))),
    body);
}

function emptyLine(text) {
  return h('p', { className: 'terminal-tools-empty' }, text);
}

function favoriteChips(session) {
  const list = session.files.favorites;
  if (!list.length) return emptyLine('尚未收藏目录');
  return h('div', { className: 'terminal-chips' }, list.map((favorite, index) => {
    const open = () => openFavorite(session, favorite, session.sidePanelContext);
    return h('div', {
      className: 'terminal-chip is-favorite',
      role: 'button',
      tabIndex: 0,
      title: favorite.path,
      onclick: (event) => {
        if (!event.target.closest('.terminal-chip-action')) open();
      },
      onkeydown: (event) => {
        if (event.target !== event.currentTarget || (event.key !== 'Enter' && event.key !== ' ')) return;
        event.preventDefault();
        open();
      },
    }, icon('folder'), h('span', { className: 'terminal-chip-label' }, favoriteLabel(favorite)),
    h('button', {
      type: 'button', className: 'terminal-chip-action', title: '编辑收藏', 'aria-label': '编辑收藏',
      onclick: () => editTerminalFavorite(session, index),
    }, icon('pencil')),
    h('button', {
      type: 'button', className: 'terminal-chip-action is-danger', title: '移除收藏', 'aria-label': '移除收藏',
      onclick: () => removeFileFavorite(session, favorite, true),
    }, icon('x')));
  }));
}

// `texts` are the editor's and the removal's, for a view with its own.
export function openGlobalCommandMenu(session, command, event, texts = null) {
  event.preventDefault();
  event.stopPropagation();
  const find = () => commandsOf(session, 'global').findIndex((c) => c === command || (command.id && c.id === command.id));
  openTerminalMenu(session, event, [
    { label: '复制命令', icon: 'copy', run: async () => { if (await copyText(String(command.cmd ?? ''))) toast('命令已复制'); } },
    { label: '填入终端', icon: 'text-cursor-input', run: () => fillTerminalCommand(session, command) },
    { separator: true },
    { label: '编辑', icon: 'pencil', run: () => { const i = find(); if (i >= 0) editTerminalCommand(session, 'global', i, texts); } },
    { separator: true },
    { label: '删除', icon: 'trash-2', danger: true, run: () => { const i = find(); if (i >= 0) removeTerminalCommand(session, 'global', i, texts); } },
  ], '快捷命令菜单');
}

// Options of another view: `empty` (the line without commands), `run`
// (command) and `texts` of the editor.
export function commandChips(session, scope, options = {}) {
  const list = commandsOf(session, scope);
  const run = options.run || ((command) => runTerminalShortcut(session, command));
  const texts = options.texts || null;
  if (!list.length) return emptyLine(options.empty || '尚未保存快捷命令');
  return h('div', { className: 'terminal-chips' }, list.map((command, index) => h('div', {
    className: `terminal-chip is-command${command.direct ? ' is-direct' : ''}`,
    role: 'button',
    tabIndex: 0,
    title: String(command.cmd ?? ''),
    'data-scope': scope,
    onclick: (event) => {
      if (!event.target.closest('.terminal-chip-action')) run(command);
    },
    onkeydown: (event) => {
      if (event.target !== event.currentTarget || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      run(command);
    },
    oncontextmenu: scope === 'global' ? (event) => openGlobalCommandMenu(session, command, event, texts) : null,
  }, icon(command.direct ? 'play' : 'text-cursor-input'),
  h('span', { className: 'terminal-chip-label' }, String(command.name || command.cmd || '')),
  h('button', {
    type: 'button', className: 'terminal-chip-action', title: '编辑快捷命令', 'aria-label': '编辑快捷命令',
    onclick: () => editTerminalCommand(session, scope, index, texts),
  }, icon('pencil')),
  h('button', {
    type: 'button', className: 'terminal-chip-action is-danger', title: '删除快捷命令', 'aria-label': '删除快捷命令',
    onclick: () => removeTerminalCommand(session, scope, index, texts),
  }, icon('x')))));
}

function drawPanel(session, body) {
  if (session.sideKind !== 'commands') return;
  session.sidepanel.replaceChildren(h('div', { className: 'terminal-tools' },
    h('header', { className: 'terminal-tools-head' },
      h('h2', null, '收藏夹与快捷命令'),
      h('button', {
        type: 'button', className: 'icon-button', title: '关闭工具面板', 'aria-label': '关闭工具面板',
        onclick: () => session.sidePanelContext.closePanel(),
      }, icon('x'))),
    h('div', { className: 'terminal-tools-body' }, body)));
  refreshIcons();
}

export function redrawCommandsPanel(session) {
  if (session.sideKind !== 'commands') return;
  if (session.commandsError) {
    drawPanel(session, h('p', { className: 'terminal-tools-error', role: 'alert' }, session.commandsError));
    return;
  }
  if (!session.prefs) {
    drawPanel(session, h('p', { className: 'terminal-tools-loading' }, '正在读取快捷命令'));
    return;
  }
  drawPanel(session, [
    section('远程目录收藏', '使用当前 Tavix 账户的文件目录收藏', '新增目录收藏', () => editTerminalFavorite(session, -1),
      favoriteChips(session)),
    section('远程快捷命令', '跟随远端 Tavix 账户保存', '新增远程命令', () => editTerminalCommand(session, 'remote', -1),
      commandChips(session, 'remote')),
    section('全局快捷命令', '由 Tavix 管理器保存，适用于所有终端', '新增全局命令', () => editTerminalCommand(session, 'global', -1),
      commandChips(session, 'global')),
  ]);
}

export function renderCommandsPanel(session) {
  session.commandsError = '';
  redrawCommandsPanel(session);
  Promise.all([loadTerminalPrefs(session), loadGlobalCommands(true), loadFileFavorites(session)]).then(() => {
    redrawCommandsPanel(session);
  }, (error) => {
    session.commandsError = friendlyError(error);
    redrawCommandsPanel(session);
  });
}

commandHooks.redraw = redrawCommandsPanel;
