// The workspace's own context menu, one element shared by the list and the
// terminals. It is placed at the pointer and kept inside the window.
import { h, icon, refreshIcons } from '../../terminal/host.js';
import { menuKeyTarget } from '../../ui/menu-keys.js';

const EDGE = 8;
let current = null;

export function menuElement() {
  return document.getElementById('ssh-context-menu');
}

export function buildMenuElement() {
  return h('div', { id: 'ssh-context-menu', className: 'context-menu ssh-context-menu', role: 'menu', 'aria-label': 'SSH 操作', hidden: true });
}

export function menuOpen() {
  return Boolean(current);
}

export function closeMenu() {
  const root = menuElement();
  current = null;
  if (!root) return;
  root.hidden = true;
  root.replaceChildren();
}

// items: { label, icon, danger, run() } or { separator: true }.
export function openMenu(items, event) {
  const root = menuElement();
  if (!root) return;
  closeMenu();
  current = items;
  root.replaceChildren(...items.map((item, index) => {
    if (item.separator) return h('div', { className: 'context-separator', role: 'separator' });
    return h('button', {
      type: 'button',
      className: `context-item${item.danger ? ' is-danger' : ''}`,
      role: 'menuitem',
      'data-menu-index': String(index),
    }, item.icon ? icon(item.icon) : null, h('span', null, item.label));
  }));
  root.hidden = false;
  refreshIcons();
  const rect = root.getBoundingClientRect();
  const left = Math.max(EDGE, Math.min(event.clientX, window.innerWidth - rect.width - EDGE));
  const top = Math.max(EDGE, Math.min(event.clientY, window.innerHeight - rect.height - EDGE));
  root.style.left = `${left}px`;
  root.style.top = `${top}px`;
  window.requestAnimationFrame(() => {
    const first = root.querySelector('.context-item');
    if (first && current === items) first.focus({ preventScroll: true });
  });
}

export function onMenuClick(event) {
  const button = event.target.closest && event.target.closest('#ssh-context-menu [data-menu-index]');
  if (!button || !current) return false;
  const item = current[Number(button.getAttribute('data-menu-index'))];
  closeMenu();
  if (item && typeof item.run === 'function') Promise.resolve().then(() => item.run()).catch(() => {});
  return true;
}

export function onMenuKeyDown(event) {
  const root = menuElement();
  if (!current || !root) return false;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeMenu();
    return true;
  }
  const items = Array.from(root.querySelectorAll('.context-item'));
  const next = menuKeyTarget(event.key, items.indexOf(document.activeElement), items.length);
  if (next < 0) return false;
  event.preventDefault();
  event.stopPropagation();
  items[next].focus();
  return true;
}
