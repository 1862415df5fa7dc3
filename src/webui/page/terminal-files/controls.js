// Small controls shared by the file panels of the remote terminal and the SSH
// terminal: icon buttons, the path field, the hidden file chooser, menus under
// a button and downloads by link.
import { h, icon } from '../core/dom.js';
import { openMenu } from './menu.js';
import { lastElement } from './paths.js';

export function toolButton(iconName, label, onClick, extra = {}) {
  return h('button', { type: 'button', className: 'icon-button tf-tool', title: label, 'aria-label': label, onclick: onClick, ...extra },
    icon(iconName));
}

// Enter goes to the trimmed text when there is one; Escape puts the shown
// directory back (and, with `leaveOnEscape`, leaves the field).
export function bindPathField(input, { current, go, leaveOnEscape = false }) {
  input.addEventListener('focus', () => input.select());
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      const target = input.value.trim();
      if (target) {
        input.blur();
        go(target);
      }
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      input.value = current();
      if (leaveOnEscape) input.blur();
    }
  });
  return input;
}

// Emptied as soon as files are chosen, so that the same files can be chosen
// again.
export function fileChooser(onFiles) {
  const chooser = h('input', { type: 'file', multiple: true, hidden: true, className: 'tf-chooser', tabIndex: -1 });
  chooser.addEventListener('change', () => {
    const chosen = Array.from(chooser.files || []);
    chooser.value = '';
    onFiles(chosen);
  });
  return chooser;
}

export function menuUnder(button, items, label) {
  const rect = button.getBoundingClientRect();
  openMenu(items, rect.left, rect.bottom + 4, label);
}

// Saved under the path's last element ("download" when there is none).
export function clickDownload(href, path) {
  const link = document.createElement('a');
  link.href = href;
  link.download = lastElement(path) || 'download';
  link.rel = 'noopener';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}
