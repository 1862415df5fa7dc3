// Quick commands: the remote account's own list (per session) and the
// launcher's global list, which every terminal shares.
import { api, friendlyError, h, host, serverPath, toast } from './host.js';
import { clearInputOf, shortcutInput } from './shell-input.js';
import { GLOBAL_COMMANDS_UPDATED_EVENT, globalCommands, sendInput, sessions, view } from './state.js';

const NAME_LIMIT = 64;
const COMMAND_LIMIT = 4096;

// Hook of the commands panel, so a saved list is drawn at once.
export const commandHooks = { redraw: () => {} };

function commandList(value) {
  return Array.isArray(value) ? value.filter((c) => c && typeof c === 'object') : [];
}

export function loadTerminalPrefs(session) {
  if (session.prefs) return Promise.resolve(session.prefs);
  if (session.prefsLoading) return session.prefsLoading;
  session.prefsLoading = (async () => {
    try {
      const data = await api(serverPath(session.id, 'terminal/prefs'));
      session.prefs = { commands: commandList(data && data.commands), clearInput: clearInputOf(data) };
      return session.prefs;
    } finally {
      session.prefsLoading = null;
    }
  })();
  return session.prefsLoading;
}

// What the editor and the removal say; another view passes its own.
const DEFAULT_EDITOR_TEXTS = Object.freeze({
  subtitle: null,
  directHelp: '点击快捷命令时立即提交执行',
  saving: '',
  saved: '',
  removeTitle: '删除快捷命令',
  removeMessage: (label) => `确定删除“${label}”？`,
  removed: '',
});

function editorTexts(texts) {
  return { ...DEFAULT_EDITOR_TEXTS, ...(texts || {}) };
}

export function applyGlobalCommands(commands) {
  globalCommands.commands = commandList(commands);
  globalCommands.loaded = true;
  globalCommands.revision += 1;
}

export function loadGlobalCommands(force = false) {
  if (globalCommands.loading) return globalCommands.loading;
  if (globalCommands.loaded && !force) return Promise.resolve(globalCommands.commands);
  const revision = globalCommands.revision;
  globalCommands.loading = (async () => {
    try {
      const data = await api('/terminal/commands');
      // A save since the request went out knows better than this answer.
      if (globalCommands.revision === revision) applyGlobalCommands(data && data.commands);
      return globalCommands.commands;
    } finally {
      globalCommands.loading = null;
    }
  })();
  return globalCommands.loading;
}

export function onGlobalCommandsUpdated(event) {
  const commands = event && event.detail ? event.detail.commands : null;
  if (Array.isArray(commands)) applyGlobalCommands(commands);
  sessions.forEach((session) => {
    if (session.sideKind === 'commands') commandHooks.redraw(session);
  });
}

export function runTerminalShortcut(session, command) {
  const input = shortcutInput(command, clearInputOf(session.prefs));
  if (!input) return;
  sendInput(session, input);
  if (view.activeId === session.id && session.terminal) session.terminal.focus();
}

// Types the command at the prompt without running it.
export function fillTerminalCommand(session, command) {
  const text = String((command && command.cmd) ?? '');
  if (!text) return;
  sendInput(session, text);
  if (view.activeId === session.id && session.terminal) session.terminal.focus();
}

export function commandsOf(session, scope) {
  return scope === 'global' ? globalCommands.commands : ((session.prefs && session.prefs.commands) || []);
}

async function saveCommands(session, scope, list) {
  if (scope === 'global') {
    const data = await api('/terminal/commands', { method: 'PUT', body: { commands: list } });
    const saved = Array.isArray(data && data.commands) ? data.commands : list;
    applyGlobalCommands(saved);
    window.dispatchEvent(new CustomEvent(GLOBAL_COMMANDS_UPDATED_EVENT, { detail: { commands: saved } }));
    return;
  }
  await api(serverPath(session.id, 'terminal/commands'), { method: 'POST', body: { commands: list } });
  session.prefs = { ...(session.prefs || { clearInput: clearInputOf(null) }), commands: list };
}

// What keeps a command from being saved: a blank name or a blank text.
export function commandFormProblem(entry) {
  if (!entry.name) return { field: 'name', message: '请填写命令名称。' };
  if (!String(entry.cmd ?? '').trim()) return { field: 'cmd', message: '请填写命令内容。' };
  return null;
}

// Marks the field at fault (or none) and says why in the form's error line;
// the field takes the focus so the user can fix it at once.
function showFieldProblem(line, controls, control, message) {
  for (const one of controls) {
    if (one === control) one.setAttribute('aria-invalid', 'true');
    else one.removeAttribute('aria-invalid');
  }
  line.textContent = message || '';
  line.hidden = !message;
  if (control) control.focus();
}

function field(id, label, control, hint) {
  return h('label', { className: 'field', for: id },
    h('span', { className: 'field-label' }, label), control, hint ? h('small', { className: 'field-help' }, hint) : null);
}

// A list is saved whole, so it is read before anything is added to it.
async function ensureLoaded(session, scope) {
  try {
    if (scope === 'global') await loadGlobalCommands(false);
    else await loadTerminalPrefs(session);
    return true;
  } catch (error) {
    toast(friendlyError(error), 'error');
    return false;
  }
}

export async function editTerminalCommand(session, scope, index = -1, texts = null) {
  if (!(await ensureLoaded(session, scope)) || session.manualClose) return;
  const words = editorTexts(texts);
  const list = commandsOf(session, scope).slice();
  const existing = index >= 0 ? list[index] : null;
  const scopeName = scope === 'global' ? '全局快捷命令' : '远程快捷命令';
  const name = h('input', { id: 'terminal-command-name', type: 'text', maxlength: NAME_LIMIT, placeholder: '例如：查看磁盘空间' });
  const text = h('textarea', { id: 'terminal-command-text', rows: 4, maxlength: COMMAND_LIMIT, placeholder: '例如：df -h' });
  const direct = h('input', { id: 'terminal-command-direct', type: 'checkbox' });
  name.value = existing ? String(existing.name ?? '') : '';
  text.value = existing ? String(existing.cmd ?? '') : '';
  direct.checked = Boolean(existing && existing.direct);
  const problem = h('p', { className: 'form-error', role: 'alert', hidden: true });
  const form = h('form', { className: 'modal-body terminal-command-form', novalidate: true },
    field('terminal-command-name', '命令名称', name),
    field('terminal-command-text', '命令内容', text),
    h('label', { className: 'check-row', for: 'terminal-command-direct' }, direct, h('span', null,
      h('span', { className: 'check-title' }, '直接执行'),
      h('small', { className: 'check-help' }, words.directHelp))),
    problem);
  const save = h('button', { type: 'submit', className: 'button primary', form: 'terminal-command-form' }, '保存');
  form.id = 'terminal-command-form';
  const { modal, close } = host().openModal(h('div', {
    className: 'modal modal-compact terminal-command-modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'terminal-command-title',
  },
  h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
    h('h2', { id: 'terminal-command-title', className: 'modal-title' }, `${existing ? '编辑' : '新增'}${scopeName}`),
    h('p', { className: 'modal-subtitle' }, words.subtitle
      || (scope === 'global' ? '命令由管理器保存，所有终端均可使用。' : '命令保存在当前 Tavix 账户中。')))),
  form,
  h('footer', { className: 'modal-footer' },
    h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'), save)));
  window.requestAnimationFrame(() => {
    if (modal && modal.isConnected) name.focus();
  });
  for (const control of [name, text]) {
    control.addEventListener('input', () => {
      if (control.getAttribute('aria-invalid') === 'true') showFieldProblem(problem, [name, text], null, '');
    });
  }
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const entry = { name: name.value.trim(), cmd: text.value, direct: direct.checked };
    const missing = commandFormProblem(entry);
    showFieldProblem(problem, [name, text], missing && (missing.field === 'name' ? name : text), missing && missing.message);
    if (missing) return;
    if (existing && existing.id) entry.id = existing.id;
    const next = commandsOf(session, scope).slice();
    const at = existing ? next.indexOf(existing) : -1;
    if (at >= 0) next[at] = entry;
    else next.push(entry);
    save.disabled = true;
    if (words.saving) save.textContent = words.saving;
    try {
      await saveCommands(session, scope, next);
      close();
      commandHooks.redraw(session);
      if (words.saved) toast(words.saved);
    } catch (error) {
      toast(friendlyError(error), 'error');
    } finally {
      save.disabled = false;
      save.textContent = '保存';
    }
  });
}

export async function removeTerminalCommand(session, scope, index, texts = null) {
  const command = commandsOf(session, scope)[index];
  if (!command) return;
  const words = editorTexts(texts);
  const label = String(command.name || command.cmd || '');
  if (!(await host().confirmDialog(words.removeTitle, words.removeMessage(label), '删除', true))) return;
  // Found again: the list may have changed while the question was open.
  const current = commandsOf(session, scope);
  const next = current.filter((c) => c !== command && !(command.id && c.id === command.id));
  try {
    await saveCommands(session, scope, next);
    commandHooks.redraw(session);
    if (words.removed) toast(words.removed);
  } catch (error) {
    toast(friendlyError(error), 'error');
  }
}
