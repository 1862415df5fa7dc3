// The markup of a permission mode field: the octal input, its "rwx" reading
// and the matrix of check boxes. Every text goes through the page's escape
// helper, the caller's label included.
import { escapeHTML } from '../core/dom.js';
import { BITS, CLASSES, classDigits, normalizeMode, rwxText } from './mode.js';

export function fieldID(name) {
  return `permission-field-${name}`;
}

function attribute(name, value) {
  if (value === undefined || value === null || value === false || value === '') return '';
  return value === true ? ` ${name}` : ` ${name}="${escapeHTML(value)}"`;
}

function matrixRow(klass, index, digit) {
  const cells = BITS.map((bit) => {
    const label = `${klass.hint}：${bit.label}`;
    return `<td class="permission-cell"><input type="checkbox" class="permission-check"`
      + ` data-permission-class="${index}" data-permission-bit="${bit.value}"`
      + `${attribute('title', label)}${attribute('aria-label', label)}${attribute('checked', Boolean(digit & bit.value))}></td>`;
  }).join('');
  return `<tr><th scope="row" class="permission-class">${escapeHTML(klass.label)}</th>${cells}</tr>`;
}

export function renderField(field) {
  const name = String(field.name ?? '');
  const id = fieldID(name);
  const value = normalizeMode(field.value, '755');
  const digits = classDigits(value);
  const head = ['权限范围', ...BITS.map((bit) => bit.label)].map((text) => `<th scope="col">${escapeHTML(text)}</th>`).join('');
  return `<div class="field permission-field" data-permission-editor="${escapeHTML(name)}">`
    + `<label class="field-label permission-label" for="${escapeHTML(id)}">${escapeHTML(field.label ?? '')}`
    + '<span class="permission-note">八进制</span></label>'
    + '<div class="permission-mode-row">'
    + `<input type="text" class="permission-input" id="${escapeHTML(id)}" name="${escapeHTML(name)}"`
    + ` value="${escapeHTML(value)}" inputmode="numeric" autocomplete="off" spellcheck="false"`
    + `${attribute('pattern', field.pattern)}${attribute('required', Boolean(field.required))}`
    + `${attribute('maxlength', field.maxlength)}>`
    + `<code class="permission-rwx" data-permission-rwx>${escapeHTML(rwxText(value))}</code></div>`
    + `<table class="permission-matrix"><thead><tr>${head}</tr></thead><tbody>`
    + `${CLASSES.map((klass, index) => matrixRow(klass, index, digits[index])).join('')}</tbody></table></div>`;
}
