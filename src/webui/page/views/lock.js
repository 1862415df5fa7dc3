// The lock screen: PIN set-up and unlock, where the focus goes, and the
// switch between the lock screen and the workspace.
import { api } from '../core/api.js';
import { $, iconHTML, isVisible, labelledButton, setText } from '../core/dom.js';
import { friendlyError } from '../core/errors.js';
import { SSH, callOptional } from '../core/host-contract.js';
import { refreshIcons } from '../core/icons.js';
import { activateView } from '../core/navigation.js';
import { sshShellCount, terminalCount } from '../core/peers.js';
import { setStatus, setUnlocked, state } from '../core/state.js';
import { views } from '../core/views.js';
import { setBusy } from '../ui/busy.js';
import { closeContextMenu } from '../ui/context-menu.js';
import { toast } from '../ui/toast.js';

const LOCK_PIN_FOCUS_DELAYS_MS = [0, 80, 220];
const UNLOCK_FOCUS_DELAY_MS = 50;

// Grows whenever the PIN field's pending focus is called off.
let focusRevision = 0;
let focusTimers = [];

export function showWorkspace() {
  setUnlocked(true);
  cancelScheduledLockPINFocus();
  $('lock-screen').hidden = true;
  $('workspace').hidden = false;

  const active = state.activeSessionId ? state.sessions.get(state.activeSessionId) : null;
  if (state.view === 'ssh' && state.sshSurface === 'terminal' && sshShellCount() > 0) {
    activateView('ssh-terminal');
  } else if (state.view === 'ssh') {
    activateView('ssh');
  } else if (state.view === 'terminal' && terminalCount() > 0) {
    activateView('terminal');
  } else if (state.view === 'remote' && active && active.desktop) {
    views.activateTab(active.id);
  } else {
    activateView('dashboard');
  }
  views.scheduleDashboardRefresh();
  callOptional(SSH, 'preload');
}

export function showLockScreen(message) {
  setUnlocked(false);
  closeContextMenu();
  // A dialog must not stay usable above the lock screen.
  if (state.closeModal) state.closeModal();
  views.stopDashboardTimer();
  views.markAllDesktopsInactive();
  $('workspace').hidden = true;
  $('lock-screen').hidden = false;
  renderLockPanel(message);
}

export async function lockLauncher() {
  if (!state.unlocked) return;
  try {
    await api('/pin/lock', { method: 'POST' });
    showLockScreen('管理器已锁定。');
  } catch (error) {
    if (error && error.code === 'locked') showLockScreen('管理器已锁定。');
    else toast(friendlyError(error), 'error');
  }
}

const UNLOCK_FORM_HTML = `
  <form id="unlock-form" class="lock-form">
    <label class="field-label" for="unlock-pin">访问 PIN</label>
    <input id="unlock-pin" class="pin-input" name="pin" type="password" minlength="6" maxlength="128" required autocomplete="current-password">
    <p class="field-help">输入管理器 PIN 码，访问已保存的 Tavix设备。</p>
    <p class="form-error" role="alert" hidden></p>
    <button type="submit" class="button primary lock-submit">${iconHTML('unlock-keyhole')}<span>解锁管理器</span></button>
  </form>`;

const SETUP_FORM_HTML = `
  <form id="setup-form" class="lock-form">
    <label class="field-label" for="setup-pin">创建 PIN</label>
    <input id="setup-pin" class="pin-input" name="pin" type="password" minlength="6" maxlength="128" required autocomplete="new-password">
    <label class="field-label" for="setup-confirm">再次输入 PIN</label>
    <input id="setup-confirm" class="pin-input" name="confirm" type="password" minlength="6" maxlength="128" required autocomplete="new-password">
    <p class="field-help">最少 6 个字符。PIN 可以使用字母、数字或符号。</p>
    <p class="form-error" role="alert" hidden></p>
    <button type="submit" class="button primary lock-submit">${iconHTML('shield-check')}<span>创建并解锁</span></button>
  </form>`;

function renderLockPanel(message) {
  cancelScheduledLockPINFocus();
  const panel = $('lock-panel');
  const configured = Boolean(state.status && state.status.pin_configured);
  setText('lock-subtitle', configured ? '轻松管理 Tavix 高效轻量的桌面系统' : '首次使用前，请设置一个本机访问 PIN。');
  panel.innerHTML = configured ? UNLOCK_FORM_HTML : SETUP_FORM_HTML;
  const form = panel.querySelector('form');
  const errorLine = form.querySelector('.form-error');
  if (message) {
    errorLine.textContent = message;
    errorLine.hidden = false;
  }
  form.addEventListener('submit', (event) => submitLockForm(event, form, configured));
  // Once the keyboard goes to another field of the form, the focus attempts
  // still pending would pull it back mid-typing.
  form.addEventListener('focusin', (event) => {
    if (event.target.tagName === 'INPUT' && event.target !== lockPINField()) cancelScheduledLockPINFocus();
  });
  refreshIcons();

  const revision = focusRevision;
  window.requestAnimationFrame(() => window.requestAnimationFrame(() => {
    if (revision === focusRevision) scheduleLockPINFocus();
  }));
}

async function submitLockForm(event, form, configured) {
  event.preventDefault();
  const errorLine = form.querySelector('.form-error');
  const button = form.querySelector('button[type="submit"]');
  errorLine.hidden = true;
  errorLine.textContent = '';
  setBusy(button, true, configured ? '解锁中' : '创建中');
  try {
    if (configured) {
      await api('/pin/unlock', { method: 'POST', body: { pin: form.elements.pin.value } });
    } else {
      await api('/pin/setup', {
        method: 'POST',
        body: { pin: form.elements.pin.value, confirm: form.elements.confirm.value },
      });
      setStatus({ ...(state.status || {}), pin_configured: true });
    }
  } catch (error) {
    errorLine.textContent = friendlyError(error);
    errorLine.hidden = false;
    setBusy(button, false);
    scheduleLockPINFocus();
    return;
  }
  setBusy(button, false);
  showWorkspace();
  await views.loadDashboard();
  if (state.unlocked && state.view === 'dashboard') {
    const revision = state.navigationRevision;
    window.setTimeout(() => focusFirstServerAction(revision), UNLOCK_FOCUS_DELAY_MS);
  }
}

function focusFirstServerAction(revision) {
  if (!state.unlocked || state.view !== 'dashboard' || state.closeModal) return;
  if (revision !== state.navigationRevision) return;
  // Leave the focus alone once the user has put it somewhere.
  const active = document.activeElement;
  if (active && active !== document.body && !$('lock-screen').contains(active)) return;
  const connect = document.querySelector('#server-table-body [data-action="connect"]');
  const emptyAdd = $('empty-add-button');
  const target = connect || (isVisible(emptyAdd) ? emptyAdd : $('add-server-button'));
  if (target) target.focus();
}

function lockPINField() {
  return $('unlock-pin') || $('setup-pin');
}

function focusLockPIN(revision) {
  if (revision !== focusRevision) return;
  if (state.unlocked || $('lock-screen').hidden || state.closeModal) return;
  const field = lockPINField();
  if (!field || field.disabled) return;
  field.focus({ preventScroll: true });
  const end = field.value.length;
  try {
    field.setSelectionRange(end, end);
  } catch (_) {
    // Some input types refuse a selection; the focus is what matters.
  }
}

export function scheduleLockPINFocus() {
  focusTimers.forEach((timer) => window.clearTimeout(timer));
  const revision = focusRevision;
  focusTimers = LOCK_PIN_FOCUS_DELAYS_MS.map((delay) => window.setTimeout(() => focusLockPIN(revision), delay));
}

function cancelScheduledLockPINFocus() {
  focusRevision += 1;
  focusTimers.forEach((timer) => window.clearTimeout(timer));
  focusTimers = [];
}

export function handleLockScreenClick(event) {
  const field = $('unlock-pin');
  if (!field || state.unlocked) return;
  cancelScheduledLockPINFocus();
  if (event.target.closest && event.target.closest('button[type="submit"]')) return;
  focusLockPIN(focusRevision);
}

// Tab on the unlock form only moves between the PIN field and its button.
export function handleLockScreenTab(event) {
  if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey) return false;
  if (state.unlocked || $('lock-screen').hidden) return false;
  const field = $('unlock-pin');
  if (!field) return false;
  const button = field.form ? field.form.querySelector('button[type="submit"]') : null;
  event.preventDefault();
  if (!button || button.disabled) {
    field.focus();
    return true;
  }
  const order = [field, button];
  const index = order.indexOf(document.activeElement);
  let next;
  if (index < 0) next = event.shiftKey ? button : field;
  else next = order[(index + (event.shiftKey ? order.length - 1 : 1)) % order.length];
  next.focus();
  return true;
}

export function showStatusFailure(error) {
  setText('lock-subtitle', '未能连接本机管理器服务');
  const panel = $('lock-panel');
  const box = document.createElement('div');
  box.className = 'lock-failure';
  const text = document.createElement('p');
  text.className = 'form-error';
  text.textContent = friendlyError(error);
  const retry = labelledButton('button primary', 'rotate-cw', '重新尝试', () => window.location.reload());
  box.append(text, retry);
  panel.replaceChildren(box);
  refreshIcons();
}
