// The terminal's own context menu, with sub-menus. Items:
//   { label, icon, keys, title, disabled, danger, run, submenu: [items], actions: [items] }
//   { separator: true }   { heading: text }
import { h, icon, refreshIcons } from './host.js';

const EDGE = 6;
const SUBMENU_GAP = 2;

let current = null;

export function terminalMenuOpen() {
  return Boolean(current);
}

function root() {
  let el = document.getElementById('terminal-menu-root');
  if (!el) {
    el = h('div', { id: 'terminal-menu-root', className: 'terminal-menu-layer' });
    document.body.append(el);
  }
  return el;
}

function keepInside(panel, left, top) {
  const rect = panel.getBoundingClientRect();
  const x = Math.max(EDGE, Math.min(left, window.innerWidth - rect.width - EDGE));
  const y = Math.max(EDGE, Math.min(top, window.innerHeight - rect.height - EDGE));
  panel.style.left = `${x}px`;
  panel.style.top = `${y}px`;
}

function enabledItems(panel) {
  return Array.from(panel.querySelectorAll(':scope > .terminal-menu-row > .terminal-menu-item:not([disabled])'));
}

function act(item) {
  const session = current && current.session;
  closeTerminalMenu();
  if (typeof item.run === 'function') {
    Promise.resolve().then(() => item.run(session)).catch(() => {});
  }
}

function closeSubmenus(level) {
  if (!current) return;
  while (current.panels.length > level + 1) current.panels.pop().remove();
}

function openSubmenu(entry, item, level) {
  closeSubmenus(level);
  const panel = buildPanel(item.submenu, level + 1, item.label);
  root().append(panel);
  current.panels.push(panel);
  const rect = entry.getBoundingClientRect();
  const width = panel.getBoundingClientRect().width;
  let left = rect.right + SUBMENU_GAP;
  if (left + width > window.innerWidth - EDGE) left = rect.left - SUBMENU_GAP - width;
  keepInside(panel, left, rect.top);
  refreshIcons();
  return panel;
}

function itemButton(item, level) {
  const button = h('button', {
    type: 'button',
    className: `terminal-menu-item${item.danger ? ' is-danger' : ''}${item.submenu ? ' has-submenu' : ''}`,
    role: 'menuitem',
    disabled: Boolean(item.disabled),
    title: item.title || null,
    'aria-haspopup': item.submenu ? 'menu' : null,
  }, item.icon ? icon(item.icon) : h('span', { className: 'terminal-menu-icon-space' }),
  h('span', { className: 'terminal-menu-label' }, String(item.label ?? '')),
  item.keys ? h('kbd', null, item.keys) : null,
  item.submenu ? icon('chevron-right', 'terminal-menu-chevron') : null);
  if (item.submenu) {
    const open = () => {
      if (!current || button.disabled || current.returning) return null;
      const panel = current.panels[level + 1];
      if (panel && panel.getAttribute('data-owner') === String(item.label)) return panel;
      return openSubmenu(button, item, level);
    };
    button.addEventListener('pointerenter', open);
    button.addEventListener('focus', open);
    button.addEventListener('click', open);
    button.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== 'ArrowRight') return;
      event.preventDefault();
      event.stopPropagation();
      const panel = open();
      const first = panel && enabledItems(panel)[0];
      if (first) first.focus();
    });
  } else {
    button.addEventListener('pointerenter', () => closeSubmenus(level));
    button.addEventListener('click', () => act(item));
  }
  return button;
}

function buildPanel(items, level, owner = '') {
  const panel = h('div', { className: 'terminal-menu', role: 'menu', 'data-level': String(level), 'data-owner': owner || null });
  items.forEach((item) => {
    if (item.separator) panel.append(h('div', { className: 'terminal-menu-separator', role: 'separator' }));
    else if (item.heading) panel.append(h('div', { className: 'terminal-menu-heading' }, String(item.heading)));
    else {
      const row = h('div', { className: 'terminal-menu-row' }, itemButton(item, level));
      (item.actions || []).forEach((side) => row.append(h('button', {
        type: 'button',
        className: `terminal-menu-side${side.danger ? ' is-danger' : ''}`,
        title: side.label,
        'aria-label': side.label,
        onclick: () => act(side),
      }, icon(side.icon))));
      panel.append(row);
    }
  });
  panel.addEventListener('keydown', (event) => onKeyDown(event, panel, level));
  return panel;
}

function onKeyDown(event, panel, level) {
  const items = enabledItems(panel);
  const index = items.indexOf(document.activeElement);
  let next = -1;
  if (event.key === 'ArrowDown') next = (index + 1) % items.length;
  else if (event.key === 'ArrowUp') next = index <= 0 ? items.length - 1 : index - 1;
  else if (event.key === 'ArrowLeft' && level > 0) {
    event.preventDefault();
    event.stopPropagation();
    // Back to the entry that opened this sub-menu, without opening it again.
    const parentPanel = current.panels[level - 1];
    const label = panel.getAttribute('data-owner');
    closeSubmenus(level - 1);
    const owner = parentPanel && Array.from(parentPanel.querySelectorAll('.has-submenu'))
      .find((el) => el.querySelector('.terminal-menu-label').textContent === label);
    if (owner) {
      current.returning = true;
      owner.focus();
      current.returning = false;
    }
    return;
  } else if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    const session = current && current.session;
    closeTerminalMenu();
    if (session && session.terminal) session.terminal.focus();
    return;
  }
  if (next < 0 || !items.length) return;
  event.preventDefault();
  event.stopPropagation();
  items[next].focus();
}

function onOutside(event) {
  if (current && !root().contains(event.target)) closeTerminalMenu();
}

function onScroll(event) {
  if (current && !(event.target instanceof Node && root().contains(event.target))) closeTerminalMenu();
}

// Opens at the pointer; `build` gives the items and is called again by
// redraw() when what the menu lists has arrived.
export function openTerminalMenu(session, event, items, label = '终端菜单') {
  closeTerminalMenu();
  const build = typeof items === 'function' ? items : () => items;
  current = { session, build, label, x: event.clientX, y: event.clientY, panels: [] };
  draw();
  document.addEventListener('pointerdown', onOutside, true);
  document.addEventListener('contextmenu', onOutside, true);
  window.addEventListener('blur', closeTerminalMenu);
  window.addEventListener('resize', closeTerminalMenu);
  window.addEventListener('scroll', onScroll, true);
  return current;
}

function draw() {
  const panel = buildPanel(current.build(current.session), 0);
  panel.setAttribute('aria-label', current.label);
  root().replaceChildren(panel);
  current.panels = [panel];
  keepInside(panel, current.x, current.y);
  refreshIcons();
  const first = enabledItems(panel)[0];
  if (first) first.focus({ preventScroll: true });
}

// Redraws the same menu in place, when it is still the one open.
export function redrawTerminalMenu(handle) {
  if (!handle || handle !== current) return;
  draw();
}

export function closeTerminalMenu() {
  if (!current) return;
  current = null;
  root().replaceChildren();
  document.removeEventListener('pointerdown', onOutside, true);
  document.removeEventListener('contextmenu', onOutside, true);
  window.removeEventListener('blur', closeTerminalMenu);
  window.removeEventListener('resize', closeTerminalMenu);
  window.removeEventListener('scroll', onScroll, true);
}
