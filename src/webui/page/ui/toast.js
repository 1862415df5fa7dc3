// Short notices in the corner, at most a few at a time.
import { $, icon } from '../core/dom.js';
import { refreshIcons } from '../core/icons.js';

const TOAST_LIMIT = 3;
const TOAST_ERROR_MS = 5200;
const TOAST_DEFAULT_MS = 3200;
const TOAST_FADE_MS = 180;

export function toast(message, type = 'success') {
  const root = $('toast-root');
  if (!root) return;
  while (root.children.length >= TOAST_LIMIT) root.firstElementChild.remove();
  const isError = type === 'error';
  const item = document.createElement('div');
  item.className = `toast ${isError ? 'is-error' : 'is-success'}`;
  if (isError) item.setAttribute('role', 'alert');
  const text = document.createElement('span');
  text.className = 'toast-text';
  text.textContent = String(message ?? '');
  item.append(icon(isError ? 'circle-alert' : 'circle-check', 'toast-icon'), text);
  root.append(item);
  refreshIcons();
  window.setTimeout(() => {
    item.classList.add('is-leaving');
    window.setTimeout(() => item.remove(), TOAST_FADE_MS);
  }, isError ? TOAST_ERROR_MS : TOAST_DEFAULT_MS);
}
