// What the terminal surface of the SSH workspace shows: the host tabs, the
// shell tabs of the active host, the active pane, and where the focus goes.
import { HOST, peer } from '../../core/host-contract.js';
import { selectAll } from '../../terminal/clipboard.js';
import { refit } from '../../terminal/fit.js';
import { h, icon, refreshIcons, updateSessionUI } from '../../terminal/host.js';
import { closeTerminalMenu } from '../../terminal/menu.js';
import { statusLabel } from '../../terminal/status.js';
import { workspace } from '../hub.js';
import { emitSidebarUpdated, state } from '../state.js';
import { activeHost, activeShell, firstOf, focusShell, hostName, surfaceShown, view } from './context.js';
import { syncShellSidePanel } from './side-panel.js';

const FOCUS_DELAY_MS = 25;

let resizeObserver = null;

// Shells' surfaces change size with the window and their side panels.
export function watchResizes() {
  if (!resizeObserver && typeof ResizeObserver === 'function') resizeObserver = new ResizeObserver(() => refitActiveShell());
}

export function observeSurface(element, watch = true) {
  if (!resizeObserver || !element) return;
  if (watch) resizeObserver.observe(element);
  else resizeObserver.unobserve(element);
}

function placeholder(text) {
  return h('span', { className: 'ssh-tab-placeholder' }, text);
}

// Yellow while any shell is opening, red when none is connected.
function hostStatus(host) {
  const list = Array.from(host.shells.values(), (shell) => shell.status);
  if (list.some((s) => s === 'connecting' || s === 'reconnecting')) return 'connecting';
  if (list.some((s) => s === 'connected')) return 'connected';
  return 'disconnected';
}

function hostTab(host) {
  const active = host.id === state.activeHostID;
  const name = hostName(host);
  const status = hostStatus(host);
  const dot = h('span', { className: `terminal-status-dot is-${status}`, title: statusLabel(status) });
  return h('div', { className: `terminal-tab ssh-host-tab${active ? ' is-active' : ''}`, 'data-host-id': host.id, 'data-status': status },
    h('button', {
      type: 'button', className: 'terminal-tab-main', role: 'tab', 'aria-selected': active ? 'true' : 'false',
      onclick: () => activateHost(host.id),
    }, icon('server'), h('span', { className: 'terminal-tab-label' }, name), dot),
    // Its click is the toolbar's (build.js), which may end hosts.
    h('button', {
      type: 'button', className: 'terminal-tab-close', title: '断开主机', 'aria-label': `断开主机 ${name}`,
    }, icon('x')));
}

// Host tabs, the active host's shell tabs, the top tab's count and the sidebar.
export function renderTerminalNav() {
  if (view.built) {
    const hosts = Array.from(state.hosts.values());
    view.hostTabs.replaceChildren(...(hosts.length ? hosts.map(hostTab) : [placeholder('未连接 SSH 主机')]));
    const host = activeHost();
    const shells = host ? Array.from(host.shells.values()) : [];
    shells.forEach((shell) => {
      const active = shell.id === host.activeShellID;
      shell.tab.root.classList.toggle('is-active', active);
      shell.tab.main.setAttribute('aria-selected', active ? 'true' : 'false');
    });
    view.shellTabs.replaceChildren(...(shells.length ? shells.map((shell) => shell.tab.root) : [placeholder('选择一台主机')]));
    view.newShellButton.disabled = !host;
    view.empty.hidden = Boolean(activeShell());
    refreshIcons();
  }
  updateSessionUI();
  emitSidebarUpdated();
}

// A shell's status changed: its host's dot follows.
export function renderHostStatus(hostID) {
  if (!view.built) return;
  const host = state.hosts.get(hostID);
  const tab = view.hostTabs.querySelector(`[data-host-id="${CSS.escape(String(hostID))}"]`);
  if (!host || !tab) return;
  const status = hostStatus(host);
  tab.setAttribute('data-status', status);
  const dot = tab.querySelector('.terminal-status-dot');
  dot.className = `terminal-status-dot is-${status}`;
  dot.title = statusLabel(status);
}

function showOnly(shell) {
  for (const host of state.hosts.values()) {
    for (const other of host.shells.values()) other.pane.hidden = other !== shell;
  }
  if (view.built) view.empty.hidden = Boolean(shell);
}

export function activateShell(shell, { focus = true } = {}) {
  const host = state.hosts.get(shell.hostID);
  if (!host || !host.shells.has(shell.id)) return;
  closeTerminalMenu();
  state.activeHostID = host.id;
  host.activeShellID = shell.id;
  showOnly(shell);
  syncShellSidePanel(shell);
  refit(shell);
  renderTerminalNav();
  if (focus) window.setTimeout(() => focusShell(shell), FOCUS_DELAY_MS);
}

export function activateHost(hostID, { focus = true } = {}) {
  const host = state.hosts.get(String(hostID || '')) || activeHost() || firstOf(state.hosts);
  const shell = host ? host.shells.get(host.activeShellID) || firstOf(host.shells) : null;
  if (!shell) {
    state.activeHostID = host ? host.id : '';
    showOnly(null);
    renderTerminalNav();
    return;
  }
  activateShell(shell, { focus });
}

export function refitActiveShell() {
  window.requestAnimationFrame(() => refit(activeShell()));
}

export function selectAllActive() {
  const shell = activeShell();
  if (!shell || !surfaceShown() || shell.pane.hidden) return false;
  const surface = shell.pane.querySelector('.terminal-surface');
  if (!surface || !surface.contains(document.activeElement)) return false;
  selectAll(shell);
  return true;
}

// After the last shell of the last host: back to the entry list when the
// terminals were on screen.
export function showListIfShown() {
  if (!surfaceShown()) return;
  const services = peer(HOST);
  if (services && typeof services.activateView === 'function') services.activateView('ssh');
  else if (typeof workspace.showOverview === 'function') workspace.showOverview();
}
