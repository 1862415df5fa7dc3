// Runs once in every proxied page: tells the launcher page when the remote
// workspace shows, answers its repaint requests after two frames, and
// reports the user's input in the frame (at most every 30 seconds), since
// the launcher page never sees the events of a frame of another origin and
// would otherwise lock itself under a busy user.
//
// The reverse proxy injects the minified build of this file into every HTML
// page it passes on, so it must stay small and must never contain "</script".
import {
  REMOTE_RESUME_READY, REMOTE_RESUME_REQUEST, REMOTE_WORKSPACE_ACTIVITY, REMOTE_WORKSPACE_READY,
} from '../page/core/workspace-messages.js';

// A workspace that never shows is announced anyway after this long, so the
// launcher page takes its loading panel away.
const READY_DEADLINE_MS = 15000;
const POLL_MS = 50;
const ACTIVITY_INTERVAL_MS = 30000;

let sent = false;
let scheduled = false;
const started = Date.now();
let lastInput = 0;

function tellParent(message) {
  try {
    window.parent.postMessage(message, '*');
  } catch (_) {
    // A parent that cannot be reached has nobody to tell.
  }
}

function sendReady() {
  if (sent) return;
  sent = true;
  tellParent({ type: REMOTE_WORKSPACE_READY });
}

// Two animation frames: the page has painted what it showed.
function afterTwoFrames(fn) {
  const frame = window.requestAnimationFrame
    ? window.requestAnimationFrame.bind(window)
    : (cb) => setTimeout(cb, 16);
  frame(() => frame(fn));
}

function scheduleReady() {
  if (scheduled) return;
  scheduled = true;
  afterTwoFrames(sendReady);
}

function surfaceShows(id) {
  const el = document.getElementById(id);
  if (!el || (el.classList && el.classList.contains('hidden'))) return false;
  const style = window.getComputedStyle(el);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

// The remote desktop says itself when it has loaded; an older one without
// that flag counts as shown once its page is.
function desktopShows() {
  if (!surfaceShows('desktopPage')) return false;
  const desktop = window.Desktop;
  if (desktop && typeof desktop.loaded === 'boolean') {
    return desktop.loaded === true && !!desktop.root && !!desktop.iconLayer;
  }
  return true;
}

function workspaceShows() {
  return desktopShows() || surfaceShows('loginPage') || surfaceShows('setupPage') || surfaceShows('mainPage');
}

function poll() {
  if (workspaceShows() || Date.now() - started >= READY_DEADLINE_MS) {
    scheduleReady();
    return;
  }
  setTimeout(poll, POLL_MS);
}

function start() {
  if (workspaceShows()) {
    scheduleReady();
    return;
  }
  setTimeout(poll, POLL_MS);
}

function onInput() {
  const now = Date.now();
  if (now - lastInput < ACTIVITY_INTERVAL_MS) return;
  lastInput = now;
  tellParent({ type: REMOTE_WORKSPACE_ACTIVITY });
}

window.addEventListener('desktop:load-error', () => scheduleReady(), { once: true });
window.addEventListener('message', (event) => {
  if (event.source !== window.parent) return;
  const message = event.data;
  if (!message || message.type !== REMOTE_RESUME_REQUEST || typeof message.requestId !== 'string'
    || !message.requestId) {
    return;
  }
  const id = message.requestId;
  afterTwoFrames(() => tellParent({ type: REMOTE_RESUME_READY, requestId: id }));
});
['pointerdown', 'keydown', 'wheel'].forEach((type) => {
  window.addEventListener(type, onInput, { capture: true, passive: true });
});
if (document.readyState === 'loading' && !document.body) {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
