// The resizable side panel on the right of each terminal: the files panel of
// the other page script, or the favourites and quick commands.
import { storageSet } from '../core/storage.js';
import { navigateTerminalToDirectory } from './connection.js';
import { filesPanel, h } from './host.js';
import { clampWidth, sidePanelDefaults, sidePanelRange } from './layout.js';
import { SIDEPANEL_WIDTH_STORAGE_KEY, sidePanelState } from './state.js';
import { renderCommandsPanel } from './commands-panel.js';
import { closeTerminalMenu } from './menu.js';
import { refit } from './fit.js';

const KEY_STEP = 24;
const KEY_STEP_LARGE = 64;

function removeStoredWidth() {
  try {
    window.localStorage.removeItem(SIDEPANEL_WIDTH_STORAGE_KEY);
  } catch (_) {
    // Not remembered anyway.
  }
}

export function filesContext(session) {
  return {
    closePanel: () => closeSidePanel(session),
    showPanel: (kind = 'files') => showSidePanel(session, kind),
    navigate: (path) => navigateTerminalToDirectory(session, path),
    fit: () => refit(session),
  };
}

export function buildSidePanel(session) {
  const panel = h('aside', { className: 'terminal-sidepanel', hidden: true });
  const resizer = h('div', {
    className: 'terminal-sidepanel-resizer',
    role: 'separator',
    tabIndex: 0,
    hidden: true,
    'aria-orientation': 'vertical',
    'aria-label': '调整终端侧栏宽度',
    title: '拖动调整侧栏宽度，双击恢复默认',
  });
  session.sidepanel = panel;
  session.sidepanelResizer = resizer;
  session.sideKind = '';
  bindResizer(session, resizer);
  return [resizer, panel];
}

function range(session) {
  const defaults = sidePanelDefaults(window.innerWidth);
  const paneWidth = session.pane ? session.pane.clientWidth : window.innerWidth;
  return { defaults, ...sidePanelRange(paneWidth, defaults.min) };
}

function applyWidth(session, width) {
  const r = range(session);
  const value = Math.round(clampWidth(width, r));
  session.sidepanel.style.width = `${value}px`;
  const resizer = session.sidepanelResizer;
  resizer.setAttribute('aria-valuemin', String(r.min));
  resizer.setAttribute('aria-valuemax', String(r.max));
  resizer.setAttribute('aria-valuenow', String(value));
  return value;
}

function currentWidth(session) {
  return session.sidepanel.getBoundingClientRect().width;
}

// The stored width when there is one, else the style's default.
export function syncSidePanelWidth(session) {
  if (!session || !session.sideKind) return;
  const r = range(session);
  applyWidth(session, sidePanelState.width || r.defaults.width);
}

function store(width) {
  sidePanelState.width = width;
  storageSet(SIDEPANEL_WIDTH_STORAGE_KEY, String(width));
}

function bindResizer(session, resizer) {
  resizer.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    try {
      resizer.setPointerCapture(event.pointerId);
    } catch (_) {
      // The drag works without capture while the pointer stays on it.
    }
    sidePanelState.dragging = { session, pointerId: event.pointerId, startX: event.clientX, startWidth: currentWidth(session) };
    resizer.classList.add('is-dragging');
  });
  resizer.addEventListener('pointermove', (event) => {
    const drag = sidePanelState.dragging;
    if (!drag || drag.session !== session || drag.pointerId !== event.pointerId) return;
    applyWidth(session, drag.startWidth + (drag.startX - event.clientX));
    refit(session);
  });
  const end = (event, keep) => {
    const drag = sidePanelState.dragging;
    if (!drag || drag.session !== session || drag.pointerId !== event.pointerId) return;
    sidePanelState.dragging = null;
    resizer.classList.remove('is-dragging');
    if (keep) store(applyWidth(session, drag.startWidth + (drag.startX - event.clientX)));
    else applyWidth(session, drag.startWidth);
    refit(session);
  };
  resizer.addEventListener('pointerup', (event) => end(event, true));
  resizer.addEventListener('pointercancel', (event) => end(event, false));
  resizer.addEventListener('dblclick', () => {
    sidePanelState.width = null;
    removeStoredWidth();
    syncSidePanelWidth(session);
    refit(session);
  });
  resizer.addEventListener('keydown', (event) => {
    const r = range(session);
    const step = event.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    const width = currentWidth(session);
    let next = null;
    if (event.key === 'ArrowLeft') next = width + step;
    else if (event.key === 'ArrowRight') next = width - step;
    else if (event.key === 'Home') next = r.min;
    else if (event.key === 'End') next = r.max;
    if (next === null) return;
    event.preventDefault();
    store(applyWidth(session, next));
    refit(session);
  });
}

export function showSidePanel(session, kind) {
  if (!session || session.manualClose) return;
  const render = kind === 'files' ? filesPanel('render') : null;
  if (kind === 'files' && !render) return;
  if (session.sideKind === 'files' && kind !== 'files') closeFilesMenus();
  session.sideKind = kind;
  session.sidepanel.hidden = false;
  session.sidepanelResizer.hidden = false;
  session.sidepanel.setAttribute('data-kind', kind);
  syncSidePanelWidth(session);
  if (kind === 'files') {
    session.sidepanel.replaceChildren();
    render(session, filesContext(session));
  } else {
    renderCommandsPanel(session);
  }
  refit(session);
}

export function toggleSidePanel(session, kind) {
  if (!session) return;
  if (session.sideKind === kind) closeSidePanel(session);
  else showSidePanel(session, kind);
}

function closeFilesMenus() {
  const close = filesPanel('closeMenus');
  if (close) {
    try {
      close();
    } catch (_) {
      // The files panel keeps its own menus; a failure there ends here.
    }
  }
}

export function closeSidePanel(session) {
  if (!session || !session.sidepanel) return;
  session.sideKind = '';
  session.sidepanel.replaceChildren();
  session.sidepanel.hidden = true;
  session.sidepanelResizer.hidden = true;
  session.sidepanel.removeAttribute('data-kind');
  closeFilesMenus();
  closeTerminalMenu();
  refit(session);
  if (session.terminal) session.terminal.focus();
}
