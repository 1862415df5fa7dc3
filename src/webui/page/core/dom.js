// Element building for the whole page. Texts from a server, a file or the user
// only ever become text nodes through h() or textContent; HTML text is kept
// for the page's own static markup.

// Text inputs keep the browser's own context menu; these input types do not.
const NON_TEXT_INPUT_TYPES = new Set([
  'button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'image', 'range', 'color', 'hidden',
]);

export function $(id) {
  return document.getElementById(id);
}

// Properties named for DOM properties are set as such, `on<event>` adds a
// listener, anything else becomes an attribute; null, undefined and false
// leave it out. String children are appended as text, never parsed.
const PROPERTIES = new Set(['className', 'hidden', 'disabled', 'type', 'value', 'checked', 'draggable', 'tabIndex', 'title']);

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  Object.entries(props || {}).forEach(([key, value]) => {
    if (value === null || value === undefined || value === false) return;
    if (PROPERTIES.has(key)) el[key] = value;
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? '' : String(value));
  });
  el.append(...children.flat().filter((child) => child !== null && child !== undefined && child !== false));
  return el;
}

// For attribute values inside the page's own markup templates.
export function escapeHTML(value) {
  return String(value ?? '').replace(/[&<>"']/g, (ch) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[ch]);
}

// <option> markup for [value, label] pairs of the page's own choices.
export function optionsHTML(choices) {
  return choices.map(([value, label]) => `<option value="${escapeHTML(value)}">${escapeHTML(label)}</option>`).join('');
}

export function iconHTML(name, className) {
  const cls = className ? ` class="${escapeHTML(className)}"` : '';
  return `<i data-lucide="${escapeHTML(name)}"${cls} aria-hidden="true"></i>`;
}

// An icon placeholder that refreshIcons() draws.
export function icon(name, className) {
  return h('i', { 'data-lucide': name, 'aria-hidden': 'true', className: className || null });
}

export function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

export function isVisible(el) {
  return Boolean(el) && el.getClientRects().length > 0;
}

export function isTextEditable(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') return !NON_TEXT_INPUT_TYPES.has((el.getAttribute('type') || 'text').toLowerCase());
  return false;
}

export function isFormControl(el) {
  if (!el || el.nodeType !== 1) return false;
  return el.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName);
}

// A button with an icon and a visible label.
export function labelledButton(className, iconName, label, onClick) {
  return h('button', { type: 'button', className, onclick: onClick }, icon(iconName), h('span', null, label));
}
