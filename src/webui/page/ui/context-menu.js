// The page's own context menu, on server rows and workspace tabs; text
// fields keep the browser's.
import { $, h, icon, isTextEditable } from '../core/dom.js';
import { refreshIcons } from '../core/icons.js';
import { serverByID } from '../core/server-list.js';
import { state } from '../core/state.js';
import { TERMINAL_ROOTS_SELECTOR } from '../core/terminal-surface.js';
import { views } from '../core/views.js';
import { menuKeyTarget } from './menu-keys.js';

// The open menu's target and what a choice does, or null.
let openMenu = null;

// { kind, id } of the open menu, or null.
export function contextMenuTarget() {
  return openMenu ? { kind: openMenu.kind, id: openMenu.id } : null;
}

export function contextMenuOpen() {
  const root = $('context-menu-root');
  return Boolean(root && !root.hidden);
}

// items: { action, label, icon, danger } or { separator: true };
// context: { kind: 'server' | 'tab', id, onSelect(action, id) }.
export function openContextMenu(items, event, context) {
  const root = $('context-menu-root');
  closeContextMenu();
  const nodes = items.map((item) => {
    if (item.separator) return h('div', { className: 'context-separator', role: 'separator' });
    return h('button', {
      type: 'button',
      className: `context-item${item.danger ? ' is-danger' : ''}`,
      role: 'menuitem',
      'data-action': item.action,
    }, item.icon ? icon(item.icon) : null, h('span', null, item.label));
  });
  root.replaceChildren(...nodes);
  openMenu = { kind: context.kind, id: context.id, onSelect: context.onSelect };
  root.hidden = false;
  refreshIcons();
  const margin = 8;
  const rect = root.getBoundingClientRect();
  let left = Math.min(event.clientX, window.innerWidth - rect.width - margin);
  left = Math.max(margin, left);
  let top = event.clientY;
  if (top + rect.height > window.innerHeight - margin) top = Math.max(margin, event.clientY - rect.height);
  root.style.left = `${left}px`;
  root.style.top = `${top}px`;
  window.requestAnimationFrame(() => {
    const first = root.querySelector('.context-item');
    if (first && !root.hidden) first.focus();
  });
}

export function closeContextMenu() {
  const root = $('context-menu-root');
  if (!root) return;
  openMenu = null;
  if (root.hidden && !root.firstChild) return;
  root.hidden = true;
  root.replaceChildren();
  root.style.left = '';
  root.style.top = '';
}

export function onContextMenuClick(event) {
  const item = event.target.closest('.context-item');
  if (!item || !openMenu) return;
  const { id, onSelect } = openMenu;
  const action = item.getAttribute('data-action') || '';
  closeContextMenu();
  onSelect(action, id);
}

export function onContextMenuKeyDown(event) {
  const items = Array.from($('context-menu-root').querySelectorAll('.context-item'));
  if (!items.length) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeContextMenu();
    return;
  }
  const next = menuKeyTarget(event.key, items.indexOf(document.activeElement), items.length);
  if (next < 0) return;
  event.preventDefault();
  event.stopPropagation();
  items[next].focus();
}

export function onDocumentContextMenu(event) {
  const target = event.target;
  if (isTextEditable(target)) return;
  event.preventDefault();
  if (target.closest && target.closest(TERMINAL_ROOTS_SELECTOR)) return;
  if (!state.unlocked || state.closeModal) {
    closeContextMenu();
    return;
  }
  const tab = target.closest && target.closest('#remote-tabs [data-session-id]');
  if (tab) {
    const session = state.sessions.get(tab.getAttribute('data-session-id'));
    if (session && session.desktop) {
      views.openTabContextMenu(session, event);
      return;
    }
  }
  const row = target.closest && target.closest('#server-table-body [data-server-id]');
  if (row) {
    const server = serverByID(row.getAttribute('data-server-id'));
    if (server) {
      views.openServerContextMenu(server, event);
      return;
    }
  }
  closeContextMenu();
}
