// A shell's side panel: the SFTP files of the file panel part, or the saved
// commands every terminal shares (the remote terminals' list, endpoint and
// update event).
import { commandChips } from '../../terminal/commands-panel.js';
import { commandHooks, editTerminalCommand, loadGlobalCommands } from '../../terminal/commands.js';
import { friendlyError, h, icon, refreshIcons } from '../../terminal/host.js';
import { closeTerminalMenu } from '../../terminal/menu.js';
import { parseStoredWidth } from '../../terminal/layout.js';
import { shortcutInput } from '../../terminal/shell-input.js';
import { createSidePanelControl } from '../../terminal/side-panel-control.js';
import { globalCommands, sendInput } from '../../terminal/state.js';
import { storageGet } from '../../core/storage.js';
import { workspace } from '../hub.js';
import { SIDEPANEL_WIDTH_STORAGE_KEY, state } from '../state.js';
import { focusShell } from './context.js';
import { sidePanelWidthRange } from './rules.js';

const WIDTH_PROPERTY = '--terminal-sidepanel-width';

export const COMMAND_TEXTS = Object.freeze({
  subtitle: '命令保存在启动器，所有 SSH 终端均可使用。',
  directHelp: '点击时先清空当前输入行，再提交命令。',
  saving: '保存中',
  saved: '全局快捷命令已保存',
  removeTitle: '删除全局快捷命令',
  removeMessage: (label) => `确定删除“${label}”吗？`,
  removed: '全局快捷命令已删除',
});

state.sidePanel.width = parseStoredWidth(storageGet(SIDEPANEL_WIDTH_STORAGE_KEY));

const control = createSidePanelControl({
  state: state.sidePanel,
  storageKey: SIDEPANEL_WIDTH_STORAGE_KEY,
  resizerTitle: '拖动调整宽度，双击恢复默认',
  range: (shell) => sidePanelWidthRange(shell.pane ? shell.pane.clientWidth : 0),
  // Without a chosen width the style sheet's (or the last applied) one.
  initialWidth: (shell) => shell.sidepanel.getBoundingClientRect().width,
  setWidth: (shell, value) => shell.sidepanel.style.setProperty(WIDTH_PROPERTY, `${value}px`),
  resetWidth: (shell) => shell.sidepanel.style.removeProperty(WIDTH_PROPERTY),
  available: (kind) => kind !== 'files' || typeof workspace.renderFilesPanel === 'function',
  render: (shell, kind) => {
    if (kind === 'files') {
      shell.sidepanel.replaceChildren();
      workspace.renderFilesPanel(shell, shell.sidepanel);
    } else {
      renderShellCommands(shell);
    }
  },
  leaving: (shell) => {
    if (!shell.sideKind) closeTerminalMenu();
  },
});

export const buildShellSidePanel = (shell) => control.build(shell);
export const syncShellSidePanel = (shell) => control.sync(shell);
export const toggleShellSidePanel = (shell, kind) => control.toggle(shell, kind);
export const closeShellSidePanel = (shell) => control.close(shell);

export function runShellCommand(shell, command) {
  const input = shortcutInput(command);
  if (!input) return;
  sendInput(shell, input);
  focusShell(shell);
}

function drawCommands(shell, body) {
  if (shell.sideKind !== 'commands') return;
  shell.sidepanel.replaceChildren(h('div', { className: 'terminal-tools ssh-commands' },
    h('header', { className: 'terminal-tools-head' },
      h('div', null, h('h2', null, '全局快捷命令'), h('p', { className: 'ssh-commands-help' }, '点击后发送到当前 SSH 终端')),
      h('div', { className: 'ssh-commands-actions' },
        h('button', {
          type: 'button', className: 'icon-button', title: '新增全局快捷命令', 'aria-label': '新增全局快捷命令',
          onclick: () => editTerminalCommand(shell, 'global', -1, COMMAND_TEXTS),
        }, icon('plus')),
        h('button', {
          type: 'button', className: 'icon-button', title: '关闭面板', 'aria-label': '关闭面板',
          onclick: () => closeShellSidePanel(shell),
        }, icon('x')))),
    h('div', { className: 'terminal-tools-body' }, body)));
  refreshIcons();
}

export function redrawShellCommands(shell) {
  if (shell.sideKind !== 'commands') return;
  if (shell.commandsError) {
    drawCommands(shell, h('p', { className: 'terminal-tools-error', role: 'alert' }, shell.commandsError));
  } else if (!globalCommands.loaded || shell.commandsLoading) {
    drawCommands(shell, h('p', { className: 'terminal-tools-loading' }, '正在读取快捷命令'));
  } else {
    drawCommands(shell, commandChips(shell, 'global', {
      empty: '尚未添加全局快捷命令',
      run: (command) => runShellCommand(shell, command),
      texts: COMMAND_TEXTS,
    }));
  }
}

// Read again at every opening; a save made meanwhile wins over the answer.
function renderShellCommands(shell) {
  shell.commandsError = '';
  shell.commandsLoading = true;
  redrawShellCommands(shell);
  loadGlobalCommands(true).then(() => {
    shell.commandsLoading = false;
    redrawShellCommands(shell);
  }, (error) => {
    shell.commandsLoading = false;
    shell.commandsError = friendlyError(error);
    redrawShellCommands(shell);
  });
}

export function redrawAllShellCommands() {
  for (const host of state.hosts.values()) {
    for (const shell of host.shells.values()) redrawShellCommands(shell);
  }
}

// The editor redraws the panel it was opened from after a save.
commandHooks.redraw = (shell) => redrawShellCommands(shell);
