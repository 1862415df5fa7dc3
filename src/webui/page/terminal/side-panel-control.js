// A terminal's resizable side panel and its resizer, for any terminal view.
// The view says where the width is kept, how far it may go, how a width is
// applied and what the panel draws:
//   state         { width, dragging }, shared by the view's sessions
//   storageKey    where a chosen width is remembered
//   resizerTitle  the resizer's tooltip
//   range(s)      { min, max } of the session's panel
//   initialWidth(s)  the width to apply when nothing was chosen
//   setWidth(s, px)  applies a width (already clamped and whole)
//   resetWidth(s)    back to the view's own default after a double click
//   available(kind)  false keeps a kind of panel closed
//   render(s, kind)  draws the panel's content into s.sidepanel
//   leaving(s, kind) the panel stops showing `kind` (menus to close)
import { storageSet } from '../core/storage.js';
import { h } from '../core/dom.js';
import { clampWidth } from './layout.js';
import { refit } from './fit.js';

const KEY_STEP = 24;
const KEY_STEP_LARGE = 64;

function removeStored(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) {
    // Not remembered anyway.
  }
}

// The width a resizer key asks for, or null for a key it does not take.
export function resizerKeyWidth(key, shift, width, range) {
  const step = shift ? KEY_STEP_LARGE : KEY_STEP;
  if (key === 'ArrowLeft') return width + step;
  if (key === 'ArrowRight') return width - step;
  if (key === 'Home') return range.min;
  if (key === 'End') return range.max;
  return null;
}

export function createSidePanelControl(options) {
  const panelState = options.state;
  const available = options.available || (() => true);
  const leaving = options.leaving || (() => {});

  function applyWidth(session, width) {
    const r = options.range(session);
    const value = Math.round(clampWidth(width, r));
    options.setWidth(session, value);
    const resizer = session.sidepanelResizer;
    resizer.setAttribute('aria-valuemin', String(r.min));
    resizer.setAttribute('aria-valuemax', String(r.max));
    resizer.setAttribute('aria-valuenow', String(value));
    return value;
  }

  function currentWidth(session) {
    return session.sidepanel.getBoundingClientRect().width;
  }

  function store(width) {
    panelState.width = width;
    storageSet(options.storageKey, String(width));
  }

  function sync(session) {
    if (!session || !session.sideKind || !session.sidepanel) return;
    applyWidth(session, panelState.width || options.initialWidth(session));
  }

  function bindResizer(session, resizer) {
    resizer.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !event.isPrimary) return;
      event.preventDefault();
      try {
        resizer.setPointerCapture(event.pointerId);
      } catch (_) {
        // The drag works without capture while the pointer stays on it.
      }
      panelState.dragging = { session, pointerId: event.pointerId, startX: event.clientX, startWidth: currentWidth(session) };
      resizer.classList.add('is-dragging');
    });
    resizer.addEventListener('pointermove', (event) => {
      const drag = panelState.dragging;
      if (!drag || drag.session !== session || drag.pointerId !== event.pointerId) return;
      applyWidth(session, drag.startWidth + (drag.startX - event.clientX));
      refit(session);
    });
    const end = (event, keep) => {
      const drag = panelState.dragging;
      if (!drag || drag.session !== session || drag.pointerId !== event.pointerId) return;
      panelState.dragging = null;
      resizer.classList.remove('is-dragging');
      if (keep) store(applyWidth(session, drag.startWidth + (drag.startX - event.clientX)));
      else applyWidth(session, drag.startWidth);
      refit(session);
    };
    resizer.addEventListener('pointerup', (event) => end(event, true));
    resizer.addEventListener('pointercancel', (event) => end(event, false));
    resizer.addEventListener('dblclick', () => {
      panelState.width = null;
      removeStored(options.storageKey);
      options.resetWidth(session);
      resizer.setAttribute('aria-valuenow', String(Math.round(currentWidth(session))));
      refit(session);
    });
    resizer.addEventListener('keydown', (event) => {
      const next = resizerKeyWidth(event.key, event.shiftKey, currentWidth(session), options.range(session));
      if (next === null) return;
      event.preventDefault();
      store(applyWidth(session, next));
      refit(session);
    });
  }

  function build(session) {
    const panel = h('aside', { className: 'terminal-sidepanel', hidden: true });
    const resizer = h('div', {
      className: 'terminal-sidepanel-resizer',
      role: 'separator',
      tabIndex: 0,
      hidden: true,
      'aria-orientation': 'vertical',
      'aria-label': '调整终端侧栏宽度',
      title: options.resizerTitle,
    });
    session.sidepanel = panel;
    session.sidepanelResizer = resizer;
    session.sideKind = '';
    bindResizer(session, resizer);
    return [resizer, panel];
  }

  function show(session, kind) {
    if (!session || session.manualClose || !available(kind)) return;
    if (session.sideKind && session.sideKind !== kind) leaving(session, session.sideKind);
    session.sideKind = kind;
    session.sidepanel.hidden = false;
    session.sidepanelResizer.hidden = false;
    session.sidepanel.setAttribute('data-kind', kind);
    sync(session);
    options.render(session, kind);
    refit(session);
  }

  function close(session) {
    if (!session || !session.sidepanel) return;
    const kind = session.sideKind;
    session.sideKind = '';
    session.sidepanel.replaceChildren();
    session.sidepanel.hidden = true;
    session.sidepanelResizer.hidden = true;
    session.sidepanel.removeAttribute('data-kind');
    leaving(session, kind);
    refit(session);
    if (session.terminal) session.terminal.focus();
  }

  function toggle(session, kind) {
    if (!session) return;
    if (session.sideKind === kind) close(session);
    else show(session, kind);
  }

  return { build, show, close, toggle, sync, applyWidth };
}
