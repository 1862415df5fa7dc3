// Which top-level view shows: the top tabs, the sections, the session
// counter and the tab badges of the other page scripts.
import { $ } from './dom.js';
import { SSH, TERMINAL, callOptional } from './host-contract.js';
import { sshShellCount, terminalCount } from './peers.js';
import { setSSHSurface, showView, state } from './state.js';
import { views } from './views.js';
import { closeContextMenu } from '../ui/context-menu.js';
import { revealActiveTab } from '../ui/tab-strip.js';

export const MAX_TABS = 8;

const VIEW_SECTIONS = Object.freeze({
  dashboard: 'dashboard-view',
  remote: 'remote-view',
  terminal: 'terminal-view',
  ssh: 'ssh-view',
});

const TOP_TABS = ['dashboard-tab', 'ssh-overview-tab', 'terminal-tab', 'ssh-terminal-tab'];

export function desktopSessions() {
  return Array.from(state.sessions.values()).filter((session) => session && session.desktop);
}

export function showSection(view) {
  Object.entries(VIEW_SECTIONS).forEach(([name, id]) => {
    const el = $(id);
    if (el) el.hidden = name !== view;
  });
}

export function markTopTab(activeId) {
  TOP_TABS.forEach((id) => {
    const tab = $(id);
    if (!tab) return;
    const active = id === activeId;
    tab.classList.toggle('is-active', active);
    tab.setAttribute('aria-selected', active ? 'true' : 'false');
  });
}

function clearRemoteTabSelection() {
  document.querySelectorAll('#remote-tabs [role="tab"]').forEach((tab) => {
    tab.classList.remove('is-active');
    tab.setAttribute('aria-selected', 'false');
  });
}

export function activateView(view) {
  closeContextMenu();
  if (view !== 'remote') views.markActiveDesktopHidden();

  if (view === 'ssh-terminal') {
    if (sshShellCount() === 0) {
      activateView('ssh');
      return;
    }
    enterTopView('ssh', 'ssh-terminal-tab');
    setSSHSurface('terminal');
    callOptional(SSH, 'activateTerminal');
    views.renderSidebarContext();
    return;
  }
  if (view === 'dashboard' || view === 'terminal' || view === 'ssh') {
    const tabs = { dashboard: 'dashboard-tab', terminal: 'terminal-tab', ssh: 'ssh-overview-tab' };
    enterTopView(view, tabs[view]);
    if (view === 'dashboard') views.scheduleAutoPageSizeUpdate();
    if (view === 'terminal') callOptional(TERMINAL, 'activate');
    if (view === 'ssh') {
      setSSHSurface('overview');
      callOptional(SSH, 'activateOverview');
    }
    views.renderSidebarContext();
    return;
  }
  if (view === 'remote' && state.activeSessionId) views.activateTab(state.activeSessionId);
}

function enterTopView(view, tabId) {
  showView(view);
  showSection(view);
  markTopTab(tabId);
  clearRemoteTabSelection();
  revealActiveTab();
}

export function updateSessionUI() {
  const count = state.sessions.size;
  const limitValue = Number(state.dashboard && state.dashboard.active_limit);
  const limit = Number.isFinite(limitValue) && limitValue > 0 ? limitValue : MAX_TABS;
  const counter = $('session-count');
  if (counter) {
    counter.textContent = `连接 ${count} / ${limit}`;
    counter.title = `当前已连接 ${count} 个，同时最多连接 ${limit} 个；可保存的 Tavix 数量不限`;
  }
  views.renderSidebarContext();

  const terminals = terminalCount();
  const shells = sshShellCount();
  showTabWithCount('terminal-tab', 'terminal-tab-count', terminals);
  showTabWithCount('ssh-terminal-tab', 'ssh-terminal-tab-count', shells);

  if (state.view === 'terminal' && terminals === 0) activateView('dashboard');
  else if (state.view === 'ssh' && state.sshSurface === 'terminal' && shells === 0) activateView('ssh');
}

function showTabWithCount(tabId, badgeId, count) {
  const tab = $(tabId);
  const badge = $(badgeId);
  if (tab) tab.hidden = count <= 0;
  if (badge) {
    badge.hidden = count <= 0;
    badge.textContent = String(count);
  }
}
