// The files panel's own pop-up menu: one at a time, kept inside the window,
// closed by any press, right click, key or scroll outside it.
import { h, icon } from '../core/dom.js';
import { host } from './host.js';

let current = null;

function onOutsidePointer(event) {
  if (current && !current.root.contains(event.target)) closeMenus();
}

function onKey(event) {
  if (!current) return;
  const items = Array.from(current.root.querySelectorAll('.tf-menu-item:not(:disabled)'));
  const index = items.indexOf(document.activeElement);
  let next = -1;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeMenus();
    return;
  }
  if (event.key === 'ArrowDown') next = (index + 1) % items.length;
  else if (event.key === 'ArrowUp') next = index <= 0 ? items.length - 1 : index - 1;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = items.length - 1;
  if (next >= 0 && items[next]) {
    event.preventDefault();
    items[next].focus();
  }
}

function onScroll(event) {
  if (current && !current.root.contains(event.target)) closeMenus();
}

export function closeMenus() {
  if (!current) return;
  const { root } = current;
  current = null;
  root.remove();
  document.removeEventListener('pointerdown', onOutsidePointer, true);
  document.removeEventListener('contextmenu', onOutsidePointer, true);
  document.removeEventListener('keydown', onKey, true);
  window.removeEventListener('blur', closeMenus);
  window.removeEventListener('resize', closeMenus);
  window.removeEventListener('scroll', onScroll, true);
}

// items: { label, icon, run, danger, disabled, title, hint } or { separator: true }.
// The menu opens at (x, y) and moves to stay 4 pixels inside the window, 6 at
// the right and bottom edge.
export function openMenu(items, x, y, label = '文件操作') {
  closeMenus();
  const root = h('div', { className: 'context-menu tf-menu', role: 'menu', 'aria-label': label });
  for (const item of items) {
    if (item.separator) {
      root.append(h('div', { className: 'context-separator', role: 'separator' }));
      continue;
    }
    root.append(h('button', {
      type: 'button',
      className: `context-item tf-menu-item${item.danger ? ' is-danger' : ''}`,
      role: 'menuitem',
      disabled: Boolean(item.disabled),
      title: item.title || null,
      onclick: () => {
        closeMenus();
        item.run();
      },
    }, item.icon ? icon(item.icon) : null, h('span', { className: 'tf-menu-label' }, item.label),
    item.hint ? h('span', { className: 'tf-menu-hint' }, item.hint) : null));
  }
  document.body.append(root);
  host().refreshIcons();
  const rect = root.getBoundingClientRect();
  const left = Math.max(4, Math.min(x, window.innerWidth - rect.width - 6));
  const top = Math.max(4, Math.min(y, window.innerHeight - rect.height - 6));
  root.style.left = `${left}px`;
  root.style.top = `${top}px`;
  current = { root };
  document.addEventListener('pointerdown', onOutsidePointer, true);
  document.addEventListener('contextmenu', onOutsidePointer, true);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('blur', closeMenus);
  window.addEventListener('resize', closeMenus);
  window.addEventListener('scroll', onScroll, true);
  const first = root.querySelector('.tf-menu-item:not(:disabled)');
  if (first) first.focus();
}
