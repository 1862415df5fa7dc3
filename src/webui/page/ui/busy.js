// Buttons that show a spinner while their action runs.
import { icon } from '../core/dom.js';
import { refreshIcons } from '../core/icons.js';

const busyContent = new WeakMap();

export function setBusy(button, busy, label = '处理中') {
  if (!button) return;
  if (busy) {
    if (!busyContent.has(button)) busyContent.set(button, Array.from(button.childNodes));
    button.disabled = true;
    button.classList.add('is-busy');
    button.setAttribute('aria-busy', 'true');
    const parts = [icon('loader-circle', 'spin')];
    if (label) {
      const span = document.createElement('span');
      span.textContent = label;
      parts.push(span);
    }
    button.replaceChildren(...parts);
    refreshIcons();
    return;
  }
  button.disabled = false;
  button.classList.remove('is-busy');
  button.removeAttribute('aria-busy');
  if (busyContent.has(button)) {
    button.replaceChildren(...busyContent.get(button));
    busyContent.delete(button);
  }
}
