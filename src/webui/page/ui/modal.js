import { $, h, isVisible } from '../core/dom.js';
import { refreshIcons } from '../core/icons.js';
import { setCloseModal, state } from '../core/state.js';
import { contextMenuOpen } from './context-menu.js';

// The one page modal. `content` is a built node (see h()) or HTML text of the
// page's own static markup, for the other page scripts; anything that came
// from a server, a file or the user goes in only as text.
export function openModal(content, options = {}) {
  if (state.closeModal) state.closeModal();
  const root = $('modal-root');
  const backdrop = h('div', { className: 'modal-backdrop' });
  if (content instanceof Node) backdrop.append(content);
  else backdrop.innerHTML = String(content ?? '');
  root.replaceChildren(backdrop);
  const modal = backdrop.querySelector('.modal') || backdrop.firstElementChild;
  let closed = false;

  function onKeyDown(event) {
    if (event.key !== 'Escape' || contextMenuOpen()) return;
    event.preventDefault();
    close();
  }

  function close() {
    if (closed) return;
    closed = true;
    backdrop.remove();
    if (state.closeModal === close) setCloseModal(null);
    document.removeEventListener('keydown', onKeyDown, true);
    if (typeof options.onClose === 'function') {
      try {
        options.onClose();
      } catch (error) {
        console.warn('modal close hook failed', error);
      }
    }
  }

  document.addEventListener('keydown', onKeyDown, true);
  backdrop.querySelectorAll('[data-modal-close]').forEach((el) => {
    el.addEventListener('click', (event) => {
      event.preventDefault();
      close();
    });
  });
  setCloseModal(close);
  refreshIcons();
  window.requestAnimationFrame(() => {
    if (closed || !modal) return;
    const first = Array.from(modal.querySelectorAll('input, select, textarea, button'))
      .find((el) => !el.disabled && el.type !== 'hidden' && isVisible(el));
    if (first) first.focus();
  });
  return { modal, backdrop, close };
}

// A title or message is text, or a node built by the caller.
function textOrNode(value) {
  return value instanceof Node ? value : String(value ?? '');
}

export function confirmDialog(title, message, confirmLabel = '确定', danger = false) {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const cancel = h('button', { type: 'button', className: 'button', 'data-confirm-cancel': true, onclick: () => close() }, '取消');
    const accept = h('button', {
      type: 'button',
      className: `button ${danger ? 'danger' : 'primary'}`,
      'data-confirm-accept': true,
      onclick: () => {
        settle(true);
        close();
      },
    }, String(confirmLabel || '确定'));
    const { close } = openModal(h('div', {
      className: 'modal modal-compact',
      role: 'alertdialog',
      'aria-modal': 'true',
      'aria-labelledby': 'confirm-title',
      'aria-describedby': 'confirm-message',
    },
    h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
      h('h2', { id: 'confirm-title', className: 'modal-title' }, textOrNode(title)),
      h('p', { className: 'modal-subtitle' }, '此操作需要确认'))),
    h('div', { className: 'modal-body' }, h('p', { id: 'confirm-message', className: 'confirm-message' }, textOrNode(message))),
    h('footer', { className: 'modal-footer' }, cancel, accept)), { onClose: () => settle(false) });
    window.requestAnimationFrame(() => cancel.focus());
  });
}
