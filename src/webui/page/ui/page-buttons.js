// The buttons of a list's pagination, shared by the dashboard and the SSH
// list: arrows that step through the pages and the numbered pages.
import { h, icon } from '../core/dom.js';

export function pageStepButton(page, label, iconName, disabled) {
  return h('button', {
    type: 'button',
    className: 'icon-button page-button',
    'data-page': String(page),
    'aria-label': label,
    'data-tooltip': label,
    disabled,
  }, icon(iconName));
}

export function pageNumberButton(page, current) {
  return h('button', {
    type: 'button',
    className: `page-button page-number${page === current ? ' is-current' : ''}`,
    'data-page': String(page),
    'aria-label': `第 ${page} 页`,
    'aria-current': page === current ? 'page' : null,
  }, String(page));
}
