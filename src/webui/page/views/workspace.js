// Remote desktops in tabs: the connect flow, session objects, tabs and
// frames, the messages of the remote pages, and disconnecting.
import { pingActivity } from '../core/activity.js';
import { api } from '../core/api.js';
import { $, icon } from '../core/dom.js';
import { FRIENDLY_ERRORS, friendlyError } from '../core/errors.js';
import { TERMINAL, callOptional, optionalMember } from '../core/host-contract.js';
import { refreshIcons, replaceIcon } from '../core/icons.js';
import {
  MAX_TABS, activateView, desktopSessions, markTopTab, showSection, updateSessionUI,
} from '../core/navigation.js';
import { terminalCount } from '../core/peers.js';
import { serverByID } from '../core/server-list.js';
import { serverPath } from '../core/server-records.js';
import { clearActiveSession, dropSession, putSession, showView, state } from '../core/state.js';
import { views } from '../core/views.js';
import {
  REMOTE_RESUME_READY, REMOTE_RESUME_REQUEST, REMOTE_WORKSPACE_ACTIVITY, REMOTE_WORKSPACE_READY,
} from '../core/workspace-messages.js';
import { closeContextMenu, openContextMenu } from '../ui/context-menu.js';
import {
  REMOTE_STEP_IDS, createRemoteLoading, createResumeLoader, finishRemoteLoading, hideResumeLoader,
  removeRemoteLoading, setLoadingTitle, setRemoteLoadingStep, setStepState,
} from '../ui/remote-loading.js';
import { revealActiveTab } from '../ui/tab-strip.js';
import { apiWithTLSTrust } from '../ui/tls-trust.js';
import { toast } from '../ui/toast.js';

const PASSWORD_PROMPT_CODES = ['credential_rejected', 'login_rejected', 'password_required'];

// Server id → its connect still running, and the disconnect cleaning up
// after it; a new connect waits for the cleanup.
const pendingConnects = new Map();
const connectionCleanupTasks = new Map();
// Numbers the resume requests sent to remote workspaces.
let resumeRequestSequence = 0;

export function connectServer(server, surface = 'desktop') {
  if (!server || !server.id) return Promise.resolve(false);
  const id = server.id;
  const session = state.sessions.get(id);
  const pending = pendingConnects.get(id);
  if (session) {
    if (surface === 'terminal') {
      if (pending) return openSurfaceAfter(id, pending, 'terminal');
      openTerminalSession(session, true, true);
      return Promise.resolve(true);
    }
    if (session.failed && !pending) return connectWithPassword(server, '', undefined, 'desktop');
    if (session.desktop) activateTab(id);
    else openDesktopSession(session, true, false);
    return pending || Promise.resolve(true);
  }
  if (pending) {
    return surface === 'terminal' ? openSurfaceAfter(id, pending, 'terminal') : pending;
  }
  if (state.sessions.size >= MAX_TABS) {
    toast(FRIENDLY_ERRORS.session_capacity, 'error');
    return Promise.resolve(false);
  }
  if (!server.has_saved_password) {
    views.openPasswordPrompt(server, '', undefined, surface);
    return Promise.resolve(false);
  }
  return connectWithPassword(server, '', undefined, surface);
}

// After another caller's connect ends, opens the chosen surface; it takes
// the focus only when the user has not gone elsewhere meanwhile.
function openSurfaceAfter(id, task, surface) {
  const navigation = state.navigationRevision;
  return task.then((connected) => {
    const session = state.sessions.get(id);
    if (!connected || !session || session.failed) return connected;
    const stay = navigation === state.navigationRevision;
    if (surface === 'terminal') openTerminalSession(session, stay, stay);
    else openDesktopSession(session, stay, false);
    return connected;
  }, () => false);
}

export function connectWithPassword(server, password, remember, surface = 'desktop') {
  const id = server.id;
  const running = pendingConnects.get(id);
  if (running) return openSurfaceAfter(id, running, surface);

  let session = null;
  if (surface === 'desktop') {
    session = ensurePendingDesktopSession(server);
    session.connectionRevision = (Number(session.connectionRevision) || 0) + 1;
    prepareDesktopSessionForConnection(session);
    openDesktopSession(session, true, false);
  } else {
    const existing = state.sessions.get(id);
    if (existing) existing.connectionRevision = (Number(existing.connectionRevision) || 0) + 1;
  }
  const existing = state.sessions.get(id);
  const revision = existing ? existing.connectionRevision : 0;
  const navigation = state.navigationRevision;
  const task = runConnect(server, password, remember, surface, session, revision, navigation)
    .catch((error) => {
      console.warn('connect failed', error);
      return false;
    })
    .finally(() => {
      if (pendingConnects.get(id) === task) pendingConnects.delete(id);
    });
  pendingConnects.set(id, task);
  return task;
}

async function runConnect(server, password, remember, surface, session, revision, navigation) {
  const id = server.id;
  const name = String(server.name ?? '');
  // A reply counts only for the attempt that asked for it.
  const current = () => {
    const live = state.sessions.get(id);
    if (session) return live === session && live.connectionRevision === revision;
    return !live || live.connectionRevision === revision;
  };

  const cleanup = connectionCleanupTasks.get(id);
  if (cleanup) await cleanup.catch(() => false);
  if (!current()) return false;
  if (session) setRemoteLoadingStep(session, 'authenticate', `正在验证并连接 ${name}`);

  let reply;
  try {
    reply = await apiWithTLSTrust(serverPath(id, 'connect'), { method: 'POST', body: { password: password || '' } });
  } catch (error) {
    if (!current()) return false;
    if (session) showRemoteConnectionFailure(session, error);
    if (error && PASSWORD_PROMPT_CODES.includes(error.code)) {
      if (state.closeModal) state.closeModal();
      const rememberDefault = remember !== undefined ? remember : Boolean(server.has_saved_password || server.save_password);
      views.openPasswordPrompt(server, friendlyError(error), rememberDefault, surface);
    } else if (!session) {
      toast(friendlyError(error), 'error');
    }
    return false;
  }
  if (!current()) return false;

  const live = getOrCreateSession(server, reply && typeof reply === 'object' ? reply : {});
  live.connectionRevision = revision;
  const stay = navigation === state.navigationRevision;
  if (surface === 'terminal') {
    openTerminalSession(live, stay, stay);
    if (live.desktop) openDesktopSession(live, false, false);
  } else {
    setRemoteLoadingStep(live, 'proxy', `正在准备 ${name} 的工作区`);
    openDesktopSession(live, stay, false);
  }
  toast(`已连接到“${live.name || name}”。`);
  views.loadDashboard({ silent: true });
  return true;
}

const REMOTE_RESUME_FALLBACK_MS = 2200;

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

function newSession(server, fields) {
  return {
    id: server.id,
    server,
    name: String(server.name ?? ''),
    url: '',
    backendTabID: '',
    clientStateResetURL: '',
    clientStateResetKey: '',
    clientStateResetKeyApplied: '',
    clientStateResetTask: null,
    desktop: null,
    pending: false,
    connected: false,
    failed: false,
    errorMessage: '',
    connectionRevision: 0,
    ...fields,
  };
}

function ensurePendingDesktopSession(server) {
  const existing = state.sessions.get(server.id);
  if (existing) {
    existing.server = server;
    return existing;
  }
  const session = newSession(server, { pending: true });
  putSession(server.id, session);
  updateSessionUI();
  return session;
}

function getOrCreateSession(server, reply) {
  const existing = state.sessions.get(server.id);
  if (existing) {
    existing.server = server;
    if (textOf(reply.name)) existing.name = reply.name;
    if (textOf(reply.url)) existing.url = reply.url;
    if (textOf(reply.tab_id)) existing.backendTabID = reply.tab_id;
    if (typeof reply.client_state_reset_url === 'string') existing.clientStateResetURL = reply.client_state_reset_url;
    if (typeof reply.client_state_reset_key === 'string') existing.clientStateResetKey = reply.client_state_reset_key;
    existing.pending = false;
    existing.connected = true;
    existing.failed = false;
    existing.errorMessage = '';
    clearFailureLook(existing);
    return existing;
  }
  const session = newSession(server, {
    name: textOf(reply.name) || String(server.name ?? ''),
    url: textOf(reply.url),
    backendTabID: textOf(reply.tab_id),
    clientStateResetURL: textOf(reply.client_state_reset_url),
    clientStateResetKey: textOf(reply.client_state_reset_key),
    connected: true,
  });
  putSession(server.id, session);
  updateSessionUI();
  return session;
}

function isRegistered(session) {
  return state.sessions.get(session.id) === session;
}

// ----- Tab and frame container -----

function ensureDesktopSurface(session) {
  if (session.desktop) return session.desktop;
  const tab = document.createElement('div');
  tab.className = 'remote-tab';
  tab.setAttribute('role', 'tab');
  tab.setAttribute('aria-selected', 'false');
  tab.setAttribute('data-session-id', session.id);
  const main = document.createElement('button');
  main.type = 'button';
  main.className = 'remote-tab-main';
  const tabIcon = document.createElement('span');
  tabIcon.className = 'remote-tab-icon';
  const label = document.createElement('span');
  label.className = 'tab-label';
  main.append(tabIcon, label);
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'remote-tab-close';
  close.append(icon('x'));
  tab.append(main, close);
  main.addEventListener('click', () => activateTab(session.id));
  close.addEventListener('click', (event) => {
    event.stopPropagation();
    closeTab(session.id);
  });
  $('remote-tabs').append(tab);

  const frameWrap = document.createElement('div');
  frameWrap.className = 'remote-frame-wrap';
  frameWrap.setAttribute('data-session-id', session.id);
  $('remote-frames').append(frameWrap);

  session.desktop = {
    tab,
    main,
    tabIcon,
    close,
    frame: null,
    frameURL: '',
    frameWrap,
    loading: null,
    loadingState: null,
    resumeLoader: null,
    inactiveSince: Math.max(1, performance.now()),
  };
  updateTabLook(session);
  createRemoteLoading(session);
  setRemoteLoadingStep(session, 'prepare');
  refreshIcons();
  return session.desktop;
}

function updateTabLook(session) {
  const desktop = session.desktop;
  if (!desktop) return;
  const name = session.name;
  const label = desktop.main.querySelector('.tab-label');
  label.textContent = name;
  // The label sits over the tab, so its tooltip is the one shown.
  label.title = session.failed ? `${name}：连接失败` : name;
  desktop.tab.classList.toggle('is-failed', session.failed);
  desktop.tab.classList.toggle('is-pending', session.pending);
  replaceIcon(desktop.tabIcon, session.failed ? 'circle-alert' : 'monitor');
  if (session.failed) {
    desktop.tab.setAttribute('aria-label', `${name}，连接失败`);
    desktop.tab.title = `${name}：连接失败`;
  } else {
    desktop.tab.setAttribute('aria-label', name);
    desktop.tab.removeAttribute('title');
  }
  let closeText = '断开并关闭';
  if (session.failed) closeText = '关闭失败标签';
  else if (session.pending) closeText = '取消连接';
  desktop.close.setAttribute('data-tooltip', closeText);
  desktop.close.setAttribute('aria-label', `${closeText} ${name}`);
  refreshIcons();
}

function clearFailureLook(session) {
  if (!session.desktop) return;
  updateTabLook(session);
}

function showRemoteConnectionFailure(session, error, failedStep) {
  session.failed = true;
  session.pending = false;
  session.connected = false;
  session.errorMessage = friendlyError(error);
  const desktop = session.desktop;
  if (!desktop) {
    updateSessionUI();
    return;
  }
  removeResumeLoader(session);
  if (desktop.frame) {
    desktop.frame.remove();
    desktop.frame = null;
    desktop.frameURL = '';
  }
  const previous = desktop.loadingState;
  const activeStep = previous && !previous.finished ? previous.activeStep : '';
  const loadingState = previous && !previous.finished ? previous : createRemoteLoading(session);
  if (loadingState.removeTimer) window.clearTimeout(loadingState.removeTimer);
  loadingState.removeTimer = 0;
  let step = 'authenticate';
  if (REMOTE_STEP_IDS.includes(failedStep)) step = failedStep;
  else if (REMOTE_STEP_IDS.includes(activeStep)) step = activeStep;
  const index = REMOTE_STEP_IDS.indexOf(step);
  REMOTE_STEP_IDS.forEach((id, i) => {
    setStepState(loadingState, id, i < index ? 'complete' : (i === index ? 'failed' : 'pending'));
  });
  loadingState.activeStep = step;
  loadingState.finished = false;
  loadingState.element.classList.remove('is-finished', 'is-fading');
  loadingState.element.classList.add('is-failed');
  loadingState.element.setAttribute('role', 'alert');
  loadingState.mark.classList.remove('is-success');
  loadingState.mark.classList.add('is-failed');
  loadingState.mark.replaceChildren(icon('circle-alert'));
  setLoadingTitle(loadingState, '连接失败');
  loadingState.errorText.textContent = session.errorMessage;
  loadingState.errorText.hidden = false;
  loadingState.actions.hidden = false;
  updateTabLook(session);
  refreshIcons();
}

function prepareDesktopSessionForConnection(session) {
  session.pending = true;
  session.connected = false;
  session.failed = false;
  session.errorMessage = '';
  const desktop = session.desktop;
  if (!desktop) return;
  removeResumeLoader(session);
  if (desktop.frame) {
    desktop.frame.remove();
    desktop.frame = null;
    desktop.frameURL = '';
  }
  createRemoteLoading(session);
  setRemoteLoadingStep(session, 'prepare', `正在连接 ${session.name}`);
  updateTabLook(session);
}

// ----- Frames -----

function openDesktopSession(session, activate, forceReload) {
  ensureDesktopSurface(session);
  updateTabLook(session);
  if (!session.pending) hydrateDesktopFrame(session, forceReload);
  if (activate) activateTab(session.id);
}

async function hydrateDesktopFrame(session, forceReload) {
  const desktop = session.desktop;
  if (!desktop) return;
  if (session.url) {
    if (!forceReload && desktop.frame && desktop.frameURL === session.url) return;
    setRemoteLoadingStep(session, 'workspace', `正在连接 ${session.name}`);
    try {
      await resetRemoteClientState(session);
    } catch (error) {
      if (isRegistered(session) && !session.failed) showRemoteConnectionFailure(session, error, 'workspace');
      return;
    }
    if (!isRegistered(session) || session.pending || session.failed || !session.url) return;
  }
  hydrateDesktopFrameNow(session, forceReload);
}

function hydrateDesktopFrameNow(session, forceReload) {
  const desktop = ensureDesktopSurface(session);
  updateTabLook(session);
  if (!session.url) {
    showRemoteConnectionFailure(session, new Error('未能获取远程工作区地址，请重新连接。'), 'proxy');
    return;
  }
  if (desktop.frame) {
    if (!forceReload && desktop.frameURL === session.url) return;
    desktop.frame.remove();
    desktop.frame = null;
    desktop.frameURL = '';
    removeResumeLoader(session);
    createRemoteLoading(session);
  }
  setRemoteLoadingStep(session, 'workspace', `正在加载 ${session.name}`);
  const frame = document.createElement('iframe');
  frame.className = 'remote-frame';
  frame.title = `${session.name} 远程工作区`;
  frame.referrerPolicy = 'no-referrer';
  frame.setAttribute('allow', 'clipboard-read; clipboard-write; fullscreen');
  if (state.view === 'remote' && state.activeSessionId === session.id) frame.classList.add('is-active');
  frame.addEventListener('error', () => {
    if (desktop.frame === frame && isRegistered(session)) {
      showRemoteConnectionFailure(session, new Error('远程工作区载入失败，请检查 Tavix 状态后重新连接。'), 'workspace');
    }
  }, { once: true });
  desktop.frame = frame;
  // The URL lets the frame in once; a reload asks the launcher for a new one.
  desktop.frameURL = session.url;
  desktop.frameWrap.prepend(frame);
  frame.src = session.url;
}

// Loads the shown workspace anew through a fresh session URL.
async function reloadDesktopFrame(session) {
  const server = serverByID(session.id) || session.server;
  let reply;
  try {
    reply = await apiWithTLSTrust(serverPath(session.id, 'connect'), { method: 'POST', body: { password: '' } });
  } catch (error) {
    toast(friendlyError(error), 'error');
    return;
  }
  if (!isRegistered(session) || session.pending || session.failed) return;
  getOrCreateSession(server, reply && typeof reply === 'object' ? reply : {});
  hydrateDesktopFrame(session, true);
}

function resetRemoteClientState(session) {
  const url = String(session.clientStateResetURL ?? '').trim();
  const key = String(session.clientStateResetKey ?? '').trim();
  if (!url || !key || key === session.clientStateResetKeyApplied) return Promise.resolve();
  if (session.clientStateResetTask && session.clientStateResetTask.key === key) {
    return session.clientStateResetTask.promise;
  }
  const promise = (async () => {
    let response;
    try {
      response = await fetch(url, {
        method: 'POST',
        mode: 'cors',
        credentials: 'include',
        cache: 'no-store',
        headers: { Accept: 'text/plain' },
      });
    } catch (_) {
      throw new Error('Unable to reset remote client state.');
    }
    if (response.status < 200 || response.status > 299) {
      throw new Error(`Unable to reset remote client state: HTTP ${response.status}.`);
    }
    try {
      await response.text();
    } catch (_) {
      // The answer has no body worth reading.
    }
    session.clientStateResetKeyApplied = key;
  })();
  const task = { key, promise };
  session.clientStateResetTask = task;
  const done = () => {
    if (session.clientStateResetTask === task) session.clientStateResetTask = null;
  };
  promise.then(done, done);
  return promise;
}

export function handleRemoteWorkspaceMessage(event) {
  const data = event.data;
  if (!data || typeof data !== 'object') return;
  const type = data.type;
  if (type !== REMOTE_WORKSPACE_READY && type !== REMOTE_RESUME_READY && type !== REMOTE_WORKSPACE_ACTIVITY) return;
  // Only a session frame may speak; anything else in or around the page is ignored.
  const session = Array.from(state.sessions.values()).find((candidate) => candidate.desktop
    && candidate.desktop.frame && candidate.desktop.frame.contentWindow === event.source);
  if (!session) return;
  // Input inside the frame never reaches this page's listeners; the frame
  // reports it instead, and that counts as the user being here.
  if (type === REMOTE_WORKSPACE_ACTIVITY) {
    pingActivity(false);
    return;
  }
  pingActivity(false);
  if (type === REMOTE_WORKSPACE_READY) finishRemoteLoading(session);
  else finishRemoteResumeLoader(session, typeof data.requestId === 'string' ? data.requestId : '');
}

function showRemoteResumeLoader(session) {
  if (document.visibilityState !== 'visible') return;
  if (state.view !== 'remote' || state.activeSessionId !== session.id) return;
  if (!session.connected || session.pending || session.failed) return;
  const desktop = session.desktop;
  if (!desktop || !desktop.frame || desktop.loadingState) return;
  if (!desktop.resumeLoader) desktop.resumeLoader = createResumeLoader(desktop);
  const loader = desktop.resumeLoader;
  if (loader.visible) return;
  if (loader.fadeTimer) window.clearTimeout(loader.fadeTimer);
  loader.fadeTimer = 0;
  loader.finishing = false;
  resumeRequestSequence += 1;
  loader.requestID = `resume-${resumeRequestSequence}`;
  loader.visible = true;
  loader.element.hidden = false;
  loader.element.classList.remove('is-leaving');
  try {
    desktop.frame.contentWindow.postMessage({ type: REMOTE_RESUME_REQUEST, requestId: loader.requestID }, '*');
  } catch (_) {
    // A frame that cannot be reached is covered by the fallback timer.
  }
  const requestID = loader.requestID;
  loader.fallbackTimer = window.setTimeout(() => finishRemoteResumeLoader(session, requestID), REMOTE_RESUME_FALLBACK_MS);
}

function finishRemoteResumeLoader(session, requestID) {
  const loader = session.desktop && session.desktop.resumeLoader;
  if (!loader || !loader.visible || loader.finishing || requestID !== loader.requestID) return;
  hideResumeLoader(loader, true);
}

function removeResumeLoader(session) {
  const desktop = session.desktop;
  if (!desktop || !desktop.resumeLoader) return;
  hideResumeLoader(desktop.resumeLoader, false);
  desktop.resumeLoader.element.remove();
  desktop.resumeLoader = null;
}

export function markActiveDesktopHidden() {
  const session = state.activeSessionId ? state.sessions.get(state.activeSessionId) : null;
  if (session && session.desktop) markDesktopInactive(session);
}

function markDesktopInactive(session) {
  const desktop = session && session.desktop;
  if (!desktop) return;
  if (!desktop.inactiveSince) desktop.inactiveSince = Math.max(1, performance.now());
  if (desktop.resumeLoader && (desktop.resumeLoader.visible || desktop.resumeLoader.finishing)) {
    hideResumeLoader(desktop.resumeLoader, false);
  }
}

export function markAllDesktopsInactive() {
  desktopSessions().forEach(markDesktopInactive);
}

// Coming back to a desktop that was out of sight (window hidden or
// unfocused): cover it until the remote page has painted again.
export function resumeActiveDesktop() {
  if (!state.unlocked || state.view !== 'remote') return;
  const session = state.activeSessionId ? state.sessions.get(state.activeSessionId) : null;
  if (!session || !session.desktop || !session.desktop.inactiveSince) return;
  session.desktop.inactiveSince = 0;
  showRemoteResumeLoader(session);
}

// ----- Tabs -----

function desktopTabOrder() {
  return Array.from(document.querySelectorAll('#remote-tabs [data-session-id]'))
    .map((tab) => state.sessions.get(tab.getAttribute('data-session-id')))
    .filter((session) => session && session.desktop);
}

export function activateTab(id) {
  const session = state.sessions.get(id);
  if (!session || !session.desktop) {
    activateView('dashboard');
    return;
  }
  closeContextMenu();
  if (state.view !== 'remote' || state.activeSessionId !== id) markActiveDesktopHidden();
  showView('remote', id);
  showSection('remote');
  markTopTab('');
  desktopSessions().forEach((other) => {
    const active = other === session;
    const desktop = other.desktop;
    desktop.tab.classList.toggle('is-active', active);
    desktop.tab.setAttribute('aria-selected', active ? 'true' : 'false');
    desktop.frameWrap.classList.toggle('is-active', active);
    if (desktop.frame) desktop.frame.classList.toggle('is-active', active);
  });
  session.desktop.inactiveSince = 0;
  revealActiveTab();
  updateSessionUI();
  pingActivity(true);
  showRemoteResumeLoader(session);
}

export function removeSessionLocal(id) {
  callOptional(TERMINAL, 'remove', id);
  const session = state.sessions.get(id);
  if (!session) {
    updateSessionUI();
    return;
  }
  const desktop = session.desktop;
  if (desktop) {
    removeResumeLoader(session);
    removeRemoteLoading(session);
    desktop.tab.remove();
    desktop.frameWrap.remove();
  }
  dropSession(id);
  const wasActive = state.activeSessionId === id;
  if (state.view === 'terminal') {
    if (terminalCount() === 0) activateView('dashboard');
  } else if (wasActive) {
    clearActiveSession();
    const remaining = desktopTabOrder();
    if (remaining.length) activateTab(remaining[remaining.length - 1].id);
    else if (terminalCount() > 0) activateView('terminal');
    else activateView('dashboard');
  }
  updateSessionUI();
}

export function disconnectSession(id, options = {}) {
  const session = state.sessions.get(id);
  if (!session) {
    callOptional(TERMINAL, 'remove', id);
    return Promise.resolve(true);
  }
  const ask = options.request !== false && !session.failed;
  const pending = pendingConnects.get(id);
  const previous = connectionCleanupTasks.get(id);
  pendingConnects.delete(id);
  if (!options.preserveSession) removeSessionLocal(id);
  const task = (async () => {
    // A connect still on its way may yet open a remote session; it is
    // closed after it, never before.
    if (previous) await previous.catch(() => false);
    if (pending) await pending.catch(() => false);
    if (!ask) return true;
    try {
      await api(serverPath(id, 'disconnect'), { method: 'POST' });
      return true;
    } catch (error) {
      if (!(error && error.code === 'locked') && !options.silent) toast(friendlyError(error), 'error');
      return false;
    }
  })();
  connectionCleanupTasks.set(id, task);
  task.then(() => {
    if (connectionCleanupTasks.get(id) === task) connectionCleanupTasks.delete(id);
    if (options.refresh !== false) views.loadDashboard({ silent: true });
  });
  return task;
}

export function closeTab(id) {
  return disconnectSession(id);
}

export function reconnectSession(id) {
  const session = state.sessions.get(id);
  if (!session) return Promise.resolve(false);
  const server = serverByID(id) || session.server;
  // Replies of the attempt being replaced no longer count.
  session.connectionRevision = (Number(session.connectionRevision) || 0) + 1;
  disconnectSession(id, { silent: true, refresh: false, preserveSession: true });
  return connectWithPassword(server, '', undefined, 'desktop');
}

export function openTabContextMenu(session, event) {
  const items = [];
  if (!session.failed) items.push({ action: 'tab-refresh', label: '刷新页面', icon: 'rotate-cw' });
  items.push(
    { action: 'tab-open-browser', label: '从浏览器打开', icon: 'external-link' },
    { action: 'tab-reconnect', label: '重新连接', icon: 'refresh-ccw' },
    { separator: true },
    { action: 'tab-close', label: '关闭连接', icon: 'x', danger: true },
  );
  openContextMenu(items, event, { kind: 'tab', id: session.id, onSelect: handleTabMenuAction });
}

function handleTabMenuAction(action, id) {
  const session = state.sessions.get(id);
  if (!session) return;
  if (action === 'tab-refresh') {
    if (session.desktop && !session.pending && !session.failed && session.url) reloadDesktopFrame(session);
  } else if (action === 'tab-open-browser') {
    views.openServerInBrowser(serverByID(id) || session.server);
  } else if (action === 'tab-reconnect') {
    reconnectSession(id);
  } else if (action === 'tab-close') {
    closeTab(id);
  }
}

function openTerminalSession(session, activate, focus) {
  const open = optionalMember(TERMINAL, 'open');
  if (!open) {
    toast('终端组件尚未加载，请重新打开管理器。', 'error');
    return false;
  }
  try {
    open(session.server, Boolean(focus));
  } catch (error) {
    toast(friendlyError(error), 'error');
    return false;
  }
  if (activate) activateView('terminal');
  updateSessionUI();
  return true;
}
