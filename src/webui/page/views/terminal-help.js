// The terminal shortcut help, opened by the terminal scripts.
import { h } from '../core/dom.js';
import { openModal } from '../ui/modal.js';

const TERMINAL_SHORTCUT_GROUPS = [
  ['终端操作', [
    [['Ctrl', 'Shift', 'C'], '复制选中文字'],
    [['Ctrl', 'Shift', 'X'], '剪切选中文字'],
    [['Ctrl', 'Shift', 'V'], '粘贴剪贴板内容'],
    [['Ctrl', 'Shift', 'A'], '全选终端内容'],
    [['Ctrl', 'Shift', 'K'], '清空当前显示'],
  ]],
  ['Shell 常用键', [
    [['Ctrl', 'C'], '中断当前命令'],
    [['Ctrl', 'L'], '清屏（Shell 原生）'],
    [['Ctrl', 'R'], '搜索命令历史'],
    [['Tab'], '补全命令或路径'],
    [['↑', '↓'], '浏览历史命令', ' / '],
    [['Ctrl', 'D'], '结束输入或退出 Shell'],
  ]],
];

function shortcutRow([keys, text, joiner = '+']) {
  const parts = keys.flatMap((key, index) => [
    index > 0 ? h('span', { className: 'shortcut-joiner' }, joiner) : null,
    h('kbd', null, key),
  ]);
  return h('div', { className: 'shortcut-row' }, h('dt', null, parts), h('dd', null, text));
}

export function openTerminalShortcutHelp() {
  const close = h('button', { type: 'button', className: 'button primary', 'data-modal-close': true }, '知道了');
  openModal(h('div', {
    className: 'modal modal-compact shortcut-modal',
    role: 'dialog',
    'aria-modal': 'true',
    'aria-labelledby': 'shortcut-title',
  },
  h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
    h('h2', { id: 'shortcut-title', className: 'modal-title' }, '终端快捷键'),
    h('p', { className: 'modal-subtitle' }, 'Tavix 终端与 SSH 终端通用'))),
  h('div', { className: 'modal-body shortcut-body' },
    TERMINAL_SHORTCUT_GROUPS.map(([title, rows]) => h('section', { className: 'shortcut-group' },
      h('h3', { className: 'shortcut-group-title' }, title),
      h('dl', { className: 'shortcut-list' }, rows.map(shortcutRow)))),
    h('p', { className: 'note shortcut-note' }, '终端操作快捷键仅在终端获得焦点时生效。')),
  h('footer', { className: 'modal-footer' }, close)));
  window.requestAnimationFrame(() => close.focus());
}
