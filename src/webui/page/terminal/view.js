// The terminal view: its toolbar, one sub-tab and panel per session, and the
// sessions' lives from creation to removal.
import { handleTerminalKey, runShortcutAction, selectAll } from './clipboard.js';
import { clearReconnectTimer, closeSocket, connect, connectionHooks, restart, sendResize } from './connection.js';
import { createEmulator } from './emulator.js';
import { refit } from './fit.js';
import { openFullMenu } from './full-menu.js';
import { filesPanel, h, host, icon, isViewShown, refreshIcons, updateSessionUI } from './host.js';
import { closeTerminalMenu } from './menu.js';
import { buildSearchBar, openSearch } from './search-bar.js';
import { buildSidePanel, closeSidePanel, syncSidePanelWidth, toggleSidePanel } from './side-panel.js';
import { activeSession, focusLater, sendInput, serverName, sessions, socketOpen, view } from './state.js';
import { renderStatus, setDimensions, setStatus, shortcutButtons } from './status.js';

connectionHooks.refit = refit;
connectionHooks.platform = (session) => String((session.files && session.files.platform) || '');

let resizeObserver = null;

function toolButton(name, label, onclick, extra = '') {
  return h('button', {
    type: 'button', className: `icon-button terminal-tool${extra}`, title: label, 'aria-label': label, onclick,
  }, icon(name));
}

function withActive(fn) {
  return () => {
    const session = activeSession();
    if (session) fn(session);
  };
}

export function buildView() {
  if (view.built) return;
  const root = document.getElementById('terminal-root');
  if (!root) throw new Error('终端视图尚未加载');
  view.tabs = h('div', { className: 'terminal-tabs', role: 'tablist', 'aria-label': '终端会话' });
  const filesButton = toolButton('folder-tree', '文件', withActive((s) => toggleSidePanel(s, 'files')));
  filesButton.setAttribute('data-tool', 'files');
  if (!filesPanel('render')) filesButton.hidden = true;
  const actions = h('div', { className: 'terminal-actions' },
    toolButton('search', '查找终端内容', withActive(openSearch)),
    filesButton,
    toolButton('bookmark', '收藏夹与快捷命令', withActive((s) => toggleSidePanel(s, 'commands'))),
    toolButton('refresh-ccw', '重新连接终端', withActive(restart)),
    toolButton('x', '关闭当前终端', withActive((s) => s.requestClose()), ' is-danger'));
  view.content = h('div', { className: 'terminal-content' });
  view.empty = h('div', { className: 'terminal-empty' },
    icon('square-terminal'),
    h('h2', null, '尚未打开终端'),
    h('p', null, '在 Tavix 总览中点击终端按钮，或使用条目右键菜单打开终端。'));
  view.content.append(view.empty);
  root.replaceChildren(h('div', { className: 'terminal-toolbar' }, view.tabs, actions), view.content);
  view.root = root;
  view.built = true;
  if (typeof ResizeObserver === 'function') {
    resizeObserver = new ResizeObserver(() => window.requestAnimationFrame(() => refit(activeSession())));
  }
  window.addEventListener('resize', () => syncSidePanelWidth(activeSession()));
  refreshIcons();
}

function newFilesState() {
  return {
    loaded: false,
    loading: false,
    favoritesLoaded: false,
    favoritesLoading: false,
    favoritesLoadingPromise: null,
    rootID: '',
    rootName: '',
    path: '',
    canonical: '',
    parent: '',
    entries: [],
    favorites: [],
    uploadBusy: false,
    uploadProgress: null,
    favoriteBusy: false,
  };
}

function buildTab(session) {
  const label = h('span', { className: 'terminal-tab-label' }, serverName(session));
  const dot = h('span', { className: 'terminal-status-dot' });
  const main = h('button', {
    type: 'button', className: 'terminal-tab-main', role: 'tab', 'aria-selected': 'false',
    onclick: () => activateSession(session.id, true),
  }, icon('square-terminal'), label, dot);
  const close = h('button', {
    type: 'button', className: 'terminal-tab-close', title: '断开并关闭',
    'aria-label': `断开并关闭 ${serverName(session)} 终端`,
    onclick: () => session.requestClose(),
  }, icon('x'));
  const root = h('div', { className: 'terminal-tab', 'data-session-id': session.id }, main, close);
  return { root, main, dot, label, close };
}

function updateLabels(session) {
  session.tab.label.textContent = serverName(session);
  session.tab.close.setAttribute('aria-label', `断开并关闭 ${serverName(session)} 终端`);
}

async function requestClose(session) {
  const name = serverName(session);
  const confirmed = await host().confirmDialog('关闭终端',
    `关闭“${name}”的终端将断开这台设备与 Tavix 管理器的共享会话。确定继续？`, '断开并关闭', true);
  if (!confirmed || session.manualClose) return;
  host().disconnectSession(session.id);
}

function createSession(server) {
  // First, so a missing emulator leaves no half-built tab behind.
  const { terminal, fit, search } = createEmulator();
  const session = {
    id: String(server.id),
    server,
    pane: null,
    tab: null,
    terminal: null,
    fit: null,
    search: null,
    socket: null,
    remoteSID: '',
    offset: 0,
    reconnectAttempt: 0,
    reconnectTimer: 0,
    socketAttempt: 0,
    manualClose: false,
    exited: false,
    status: 'connecting',
    statusDetail: '',
    sidepanel: null,
    sidepanelResizer: null,
    sideKind: '',
    prefs: null,
    prefsLoading: null,
    pendingDirectory: '',
    files: newFilesState(),
    created: (view.created += 1),
  };
  session.requestClose = () => requestClose(session);

  const surface = h('div', { className: 'terminal-surface', 'data-terminal-surface': true });
  session.statusLabel = h('span', { className: 'terminal-status-label' });
  session.dimensions = h('span', { className: 'terminal-dimensions' }, '-- × --');
  session.shortcuts = h('div', { className: 'terminal-shortcuts', hidden: true }, shortcutButtons((action) => runShortcutAction(session, action)));
  session.statusLine = h('div', { className: 'terminal-statusline' }, session.statusLabel, session.dimensions, session.shortcuts);
  const main = h('div', { className: 'terminal-main' }, buildSearchBar(session), surface, session.statusLine);
  session.pane = h('div', { className: 'terminal-pane', 'data-session-id': session.id, hidden: true },
    main, ...buildSidePanel(session));
  session.tab = buildTab(session);
  view.tabs.append(session.tab.root);
  view.content.append(session.pane);

  Object.assign(session, { terminal, fit, search });
  terminal.open(surface);
  terminal.attachCustomKeyEventHandler((event) => handleTerminalKey(session, event));
  terminal.onData((data) => {
    if (!sendInput(session, data)) terminal.write('\x1b[33m[终端尚未连接]\x1b[0m\r\n');
  });
  terminal.onResize(({ cols, rows }) => {
    setDimensions(session, cols, rows);
    sendResize(session, cols, rows);
  });
  surface.addEventListener('contextmenu', (event) => openFullMenu(session, event));
  if (resizeObserver) resizeObserver.observe(surface);

  sessions.set(session.id, session);
  setStatus(session, 'connecting');
  connect(session);
  updateSessionUI();
  return session;
}

function showEmpty() {
  view.activeId = '';
  sessions.forEach((s) => {
    s.pane.hidden = true;
    s.tab.root.classList.remove('is-active');
    s.tab.main.setAttribute('aria-selected', 'false');
  });
  view.empty.hidden = false;
}

function closeFilesMenus() {
  const close = filesPanel('closeMenus');
  if (!close) return;
  try {
    close();
  } catch (_) {
    // The files panel's own failure stays there.
  }
}

export function activateSession(id, focus = true) {
  closeTerminalMenu();
  closeFilesMenus();
  const session = sessions.get(id);
  if (!session) {
    showEmpty();
    return;
  }
  view.activeId = session.id;
  view.empty.hidden = true;
  sessions.forEach((s) => {
    const active = s === session;
    s.pane.hidden = !active;
    s.tab.root.classList.toggle('is-active', active);
    s.tab.main.setAttribute('aria-selected', active ? 'true' : 'false');
  });
  syncSidePanelWidth(session);
  refit(session);
  if (focus && isViewShown()) focusLater(session, 30);
}

function lastCreated() {
  let last = null;
  sessions.forEach((s) => {
    if (!last || s.created > last.created) last = s;
  });
  return last;
}

export function activate() {
  if (!view.built) return;
  const session = activeSession() || lastCreated();
  if (session) activateSession(session.id, true);
  else showEmpty();
}

export function open(server, focus = true) {
  if (!server || server.id === undefined || server.id === null || server.id === '') throw new Error('缺少 Tavix 服务器信息');
  buildView();
  const id = String(server.id);
  let session = sessions.get(id);
  if (session) {
    session.server = server;
    updateLabels(session);
  } else {
    session = createSession(server);
  }
  activateSession(id, focus);
  return session;
}

export function remove(id) {
  const session = sessions.get(String(id));
  if (!session) return;
  session.manualClose = true;
  session.socketAttempt += 1;
  clearReconnectTimer(session);
  closeSocket(session);
  session.status = 'disconnected';
  if (session.sideKind) closeSidePanel(session);
  const surface = session.pane.querySelector('.terminal-surface');
  if (resizeObserver && surface) resizeObserver.unobserve(surface);
  try {
    session.terminal.dispose();
  } catch (_) {
    // Already gone with its element.
  }
  session.terminal = null;
  session.tab.root.remove();
  session.pane.remove();
  sessions.delete(session.id);
  if (view.activeId === session.id) {
    view.activeId = '';
    const next = lastCreated();
    if (next) activateSession(next.id, true);
    else showEmpty();
  }
  updateSessionUI();
}

export function handleF5(event) {
  if (!event || (event.key !== 'F5' && event.code !== 'F5')) return false;
  const session = activeSession();
  if (!session || !isViewShown()) return false;
  event.preventDefault();
  sendInput(session, '\x1b[15~');
  return true;
}

export function selectAllActive() {
  const session = activeSession();
  if (!session || !isViewShown() || session.pane.hidden) return false;
  const surface = session.pane.querySelector('.terminal-surface');
  if (!surface || !surface.contains(document.activeElement)) return false;
  selectAll(session);
  return true;
}

export { renderStatus, socketOpen };
