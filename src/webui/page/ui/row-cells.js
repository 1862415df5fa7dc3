// The pieces of a list row that the server list and the SSH list draw alike:
// the drag handle, the favourite star and the icon buttons of row actions.
// `attributes` are those a list adds so that its handlers find the record
// (the server list's "data-server-id").
import { h, icon } from '../core/dom.js';

// handleTag: 'button' where the handle itself is dragged, 'span' where the
// row is and the handle only arms it; handleProps go to the handle.
export function dragHandleCell(name, handleTag, handleProps) {
  return h('td', { className: 'col-drag' }, h(handleTag, {
    ...handleProps,
    className: 'drag-handle',
    'data-tooltip': '拖动排序',
    'aria-label': `拖动排序：${name}`,
  }, icon('grip-vertical')));
}

export function favoriteToggle(favorite, label, attributes) {
  return h('button', {
    type: 'button',
    className: `favorite-toggle${favorite ? ' is-on' : ''}`,
    'data-action': 'favorite',
    ...attributes,
    'data-tooltip': label,
    'aria-label': label,
    'aria-pressed': favorite ? 'true' : 'false',
  }, icon('star'));
}

export function rowIconButton(action, label, iconName, extraClass, attributes) {
  return h('button', {
    type: 'button',
    className: `icon-button row-action${extraClass ? ` ${extraClass}` : ''}`,
    'data-action': action,
    ...attributes,
    'aria-label': label,
    'data-tooltip': label,
  }, icon(iconName));
}
