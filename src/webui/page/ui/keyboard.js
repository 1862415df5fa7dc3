// Page-wide keys: Escape, F5, arrows for paging, Alt+D and Alt+1..9.
import { isFormControl } from '../core/dom.js';
import { SSH, TERMINAL, callOptional } from '../core/host-contract.js';
import { activateView, desktopSessions } from '../core/navigation.js';
import { state } from '../core/state.js';
import { views } from '../core/views.js';
import { closeContextMenu, contextMenuOpen } from './context-menu.js';

export function handleKeyboardShortcuts(event) {
  if (views.handleLockScreenTab(event)) return;
  if (callOptional(TERMINAL, 'handleF5', event) === true) return;
  if (callOptional(SSH, 'handleF5', event) === true) return;
  if (event.key === 'F5' || event.code === 'F5') {
    event.preventDefault();
    return;
  }
  if (event.key === 'Escape') {
    if (contextMenuOpen()) {
      event.preventDefault();
      closeContextMenu();
    } else if (state.closeModal) {
      event.preventDefault();
      state.closeModal();
    }
    return;
  }
  const plain = !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
  if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') && plain) {
    if (!state.unlocked || state.closeModal || isFormControl(event.target) || contextMenuOpen()) return;
    const step = event.key === 'ArrowLeft' ? -1 : 1;
    let moved = false;
    if (state.view === 'dashboard') moved = views.moveDashboardPage(step);
    else if (state.view === 'ssh' && state.sshSurface === 'overview') {
      moved = callOptional(SSH, 'moveOverviewPage', step) === true;
    }
    if (moved) event.preventDefault();
    return;
  }
  if (state.unlocked && event.altKey && !event.ctrlKey && !event.metaKey) {
    const key = String(event.key || '').toLowerCase();
    if (event.code === 'KeyD' || key === 'd') {
      event.preventDefault();
      activateView('dashboard');
      return;
    }
    const digit = /^Digit([1-9])$/.exec(event.code || '') || /^([1-9])$/.exec(key);
    if (digit) {
      const index = Number(digit[1]) - 1;
      const desktops = desktopSessions();
      if (index < desktops.length) {
        event.preventDefault();
        views.activateTab(desktops[index].id);
      }
    }
  }
}
