// The user's presence: activity pings that keep the launcher unlocked,
// terminal focus reported to the desktop host, and what hiding, showing,
// focusing and leaving the window mean for the dashboard and the desktops.
import { api } from './api.js';
import { HOST_TERMINAL_FOCUS_PREFIX, postHostMessage } from './desktop-host.js';
import { state } from './state.js';
import { isInTerminalSurface } from './terminal-surface.js';
import { views } from './views.js';
import { closeContextMenu } from '../ui/context-menu.js';

const ACTIVITY_PING_INTERVAL_MS = 55000;

let lastActivityPing = 0;
// As last reported to the desktop host.
let terminalFocused = false;

export function pingActivity(force) {
  if (!state.unlocked || document.visibilityState !== 'visible') return;
  const now = Date.now();
  if (!force && lastActivityPing && now - lastActivityPing < ACTIVITY_PING_INTERVAL_MS) return;
  lastActivityPing = now;
  // A "locked" answer brings back the lock screen through the API wrapper.
  api('/activity', { method: 'POST' }).catch(() => {});
}

export function reportTerminalFocus(focused) {
  const value = Boolean(focused);
  if (value === terminalFocused) return;
  terminalFocused = value;
  postHostMessage(`${HOST_TERMINAL_FOCUS_PREFIX}${value ? 1 : 0}`);
}

export function checkTerminalFocus() {
  const el = document.activeElement;
  const isTerminalInput = Boolean(el && el.tagName === 'TEXTAREA' && isInTerminalSurface(el));
  reportTerminalFocus(isTerminalInput);
}

export function onVisibilityChange() {
  if (document.visibilityState === 'visible') {
    if (state.unlocked) {
      views.loadDashboard({ silent: true });
      pingActivity(true);
      views.resumeActiveDesktop();
    } else {
      views.scheduleLockPINFocus();
    }
  } else {
    views.markAllDesktopsInactive();
    views.stopDashboardTimer();
  }
}

export function onWindowFocus() {
  if (state.unlocked) {
    pingActivity(true);
    views.resumeActiveDesktop();
  } else {
    views.scheduleLockPINFocus();
  }
}

export function onWindowBlur() {
  closeContextMenu();
  // Focus moving into a workspace frame blurs this window too, but the
  // desktop is still in sight then.
  window.setTimeout(() => {
    const active = document.activeElement;
    if (active && active.tagName === 'IFRAME' && active.classList.contains('remote-frame')) return;
    views.markAllDesktopsInactive();
  }, 0);
}
