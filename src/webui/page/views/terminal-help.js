// The terminal shortcut help, opened by the terminal scripts.
import { openModal } from '../ui/modal.js';

// ----- Terminal shortcut help -----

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

export function openTerminalShortcutHelp() {
  const { modal } = openModal(`
    <div class="modal modal-compact shortcut-modal" role="dialog" aria-modal="true" aria-labelledby="shortcut-title">
      <header class="modal-header">
        <div class="modal-heading">
          <h2 id="shortcut-title" class="modal-title">终端快捷键</h2>
          <p class="modal-subtitle">Tavix 终端与 SSH 终端通用</p>
        </div>
      </header>
      <div class="modal-body shortcut-body"></div>
      <footer class="modal-footer">
        <button type="button" class="button primary" data-modal-close>知道了</button>
      </footer>
    </div>`);
  const body = modal.querySelector('.shortcut-body');
  TERMINAL_SHORTCUT_GROUPS.forEach(([title, rows]) => {
    const group = document.createElement('section');
    group.className = 'shortcut-group';
    const heading = document.createElement('h3');
    heading.className = 'shortcut-group-title';
    heading.textContent = title;
    const list = document.createElement('dl');
    list.className = 'shortcut-list';
    rows.forEach(([keys, text, joiner = '+']) => {
      const row = document.createElement('div');
      row.className = 'shortcut-row';
      const dt = document.createElement('dt');
      keys.forEach((key, index) => {
        if (index > 0) {
          const sep = document.createElement('span');
          sep.className = 'shortcut-joiner';
          sep.textContent = joiner;
          dt.append(sep);
        }
        const kbd = document.createElement('kbd');
        kbd.textContent = key;
        dt.append(kbd);
      });
      const dd = document.createElement('dd');
      dd.textContent = text;
      row.append(dt, dd);
      list.append(row);
    });
    group.append(heading, list);
    body.append(group);
  });
  const note = document.createElement('p');
  note.className = 'note shortcut-note';
  note.textContent = '终端操作快捷键仅在终端获得焦点时生效。';
  body.append(note);
  window.requestAnimationFrame(() => {
    const button = modal.querySelector('[data-modal-close]');
    if (button) button.focus();
  });
}
