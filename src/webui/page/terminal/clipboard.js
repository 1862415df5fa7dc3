// Copy, cut, paste, select-all and clear of a terminal session.
import { h, host, toast } from './host.js';
import { socketOpen } from './state.js';

// What a session's clipboard actions say and how paste behaves; a view
// overrides some of them through `session.clipboardOptions`.
const DEFAULT_OPTIONS = Object.freeze({
  noSelection: '没有选中的终端内容',
  cutDone: '已剪切',
  readFailed: '',
  pasteWhileClosed: false,
});

function optionsOf(session) {
  return { ...DEFAULT_OPTIONS, ...(session.clipboardOptions || {}) };
}

async function writeClipboard(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (_) {
      // Falls back to the copy command below.
    }
  }
  const field = h('textarea', { 'aria-hidden': 'true', tabIndex: -1, className: 'terminal-clipboard-field' });
  field.value = text;
  document.body.append(field);
  field.select();
  let done = false;
  try {
    done = document.execCommand('copy');
  } catch (_) {
    done = false;
  }
  field.remove();
  return done;
}

export async function copyText(text) {
  if (await writeClipboard(text)) return true;
  toast('复制失败，请检查剪贴板权限', 'error');
  return false;
}

export async function copySelection(session, cut = false) {
  const terminal = session.terminal;
  const options = optionsOf(session);
  const text = terminal ? terminal.getSelection() : '';
  if (!text) {
    toast(options.noSelection, 'error');
    return;
  }
  if (!(await copyText(text))) return;
  if (cut) terminal.clearSelection();
  toast(cut ? options.cutDone : '已复制');
  terminal.focus();
}

function askForPaste() {
  return new Promise((resolve) => {
    let result = null;
    const area = h('textarea', { id: 'terminal-paste-text', rows: 6, 'aria-label': '粘贴内容' });
    const form = h('form', { className: 'modal-body' },
      h('p', { className: 'field-help' }, '浏览器未允许直接读取剪贴板，请在下方粘贴后确认。'),
      h('label', { className: 'field', for: 'terminal-paste-text' }, h('span', { className: 'field-label' }, '粘贴内容'), area));
    const { close } = host().openModal(h('div', { className: 'modal modal-compact', role: 'dialog', 'aria-modal': 'true' },
      h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
        h('h2', { className: 'modal-title' }, '粘贴到终端'))),
      form,
      h('footer', { className: 'modal-footer' },
        h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'),
        h('button', {
          type: 'button',
          className: 'button primary',
          onclick: () => {
            result = area.value;
            close();
          },
        }, '粘贴'))), { onClose: () => resolve(result) });
    form.addEventListener('submit', (event) => event.preventDefault());
  });
}

// Without `readFailed` an unreadable clipboard asks for the text instead.
// With `pasteWhileClosed` a closed socket is left to the input handler,
// which reports it once for the whole text.
export async function paste(session) {
  const options = optionsOf(session);
  if (!options.pasteWhileClosed && !socketOpen(session)) {
    toast('终端未连接', 'error');
    return;
  }
  let text = null;
  if (navigator.clipboard && typeof navigator.clipboard.readText === 'function') {
    try {
      text = await navigator.clipboard.readText();
    } catch (_) {
      text = null;
    }
  }
  if (text === null && options.readFailed) {
    toast(options.readFailed, 'error');
    return;
  }
  if (text === null) text = await askForPaste();
  if (text && session.terminal && !session.manualClose) {
    session.terminal.paste(text);
    session.terminal.focus();
  }
}

export function selectAll(session) {
  const terminal = session.terminal;
  if (!terminal) return;
  terminal.focus();
  terminal.selectAll();
  window.requestAnimationFrame(() => {
    if (!terminal.hasSelection()) terminal.selectAll();
  });
}

export function clearScreen(session) {
  if (!session.terminal) return;
  session.terminal.clear();
  session.terminal.focus();
}

export function runShortcutAction(session, action) {
  if (action === 'copy') copySelection(session);
  else if (action === 'cut') copySelection(session, true);
  else if (action === 'paste') paste(session);
  else if (action === 'select-all') selectAll(session);
  else if (action === 'clear') clearScreen(session);
}

const KEY_ACTIONS = { C: 'copy', X: 'cut', V: 'paste', A: 'select-all', K: 'clear' };

// The page's action of a key-down: Ctrl+Shift+C/X/V/A/K, found by the key
// and, for layouts that name it otherwise, by the physical key; else ''.
export function shortcutKeyAction(event) {
  if (!event || event.type !== 'keydown') return '';
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey || event.isComposing) return '';
  let key = String(event.key || '').toUpperCase();
  if (!KEY_ACTIONS[key]) key = /^Key[A-Z]$/.test(event.code || '') ? event.code.slice(3) : '';
  return KEY_ACTIONS[key] || '';
}

// Ctrl+Shift+C/X/V/A/K belong to the page, everything else to the terminal.
// Answers whether the emulator should handle the key.
export function handleTerminalKey(session, event) {
  const action = shortcutKeyAction(event);
  if (!action) return true;
  event.preventDefault();
  event.stopPropagation();
  if (!event.repeat) runShortcutAction(session, action);
  return false;
}
