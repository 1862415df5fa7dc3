// Main script of the launcher page: wires the views together, binds the
// page's events and starts. The bundle keeps everything in one closed scope;
// the other page scripts reach the shared services only through the host
// contract, whose host object is published here and nowhere else.
import {
  checkTerminalFocus, onVisibilityChange, onWindowBlur, onWindowFocus, pingActivity, reportTerminalFocus,
} from './core/activity.js';
import { api } from './core/api.js';
import { $, setText } from './core/dom.js';
import { friendlyError } from './core/errors.js';
import { HOST, publish } from './core/host-contract.js';
import { refreshIcons } from './core/icons.js';
import { activateView, updateSessionUI } from './core/navigation.js';
import { serverByID } from './core/server-list.js';
import { setStatus, state } from './core/state.js';
import { isInTerminalSurface } from './core/terminal-surface.js';
import { registerViews } from './core/views.js';
import {
  bindProxyFieldset, createRouteStatus, proxyFieldsetHTML, readProxyFieldset, setProxyFieldsetEnabled,
  setProxyFieldsetValues,
} from './forms/proxy-fieldset.js';
import { effectiveRouteLabel, normalizeRoutePolicy, routeRequestFields } from './forms/route-rules.js';
import { setBusy } from './ui/busy.js';
import {
  closeContextMenu, contextMenuOpen, onContextMenuClick, onContextMenuKeyDown, onDocumentContextMenu,
} from './ui/context-menu.js';
import { handleKeyboardShortcuts } from './ui/keyboard.js';
import { confirmDialog, openModal } from './ui/modal.js';
import { restoreSidebar, toggleSidebar } from './ui/sidebar.js';
import { bindTabStrip } from './ui/tab-strip.js';
import { toast } from './ui/toast.js';
import { openAbout } from './views/about.js';
import { openConfigExport, openConfigImport } from './views/backup.js';
import {
  SSH_SIDEBAR_EVENT, choosePageSize, chooseSSHFilter, chooseTavixFilter, goToDashboardPage, loadDashboard,
  moveDashboardPage, onSearchInput, renderDashboard, renderSidebarContext, restorePageSize, scheduleAutoPageSizeUpdate,
  scheduleDashboardRefresh, stopDashboardTimer,
} from './views/dashboard.js';
import {
  handleLockScreenClick, handleLockScreenTab, lockLauncher, scheduleLockPINFocus, showLockScreen, showStatusFailure,
  showWorkspace,
} from './views/lock.js';
import { openPasswordPrompt } from './views/password-prompt.js';
import { openServerModal } from './views/server-editor.js';
import {
  bindServerDrag, createServerRow, handleTableAction, onServerRowDoubleClick, openServerContextMenu, openServerInBrowser,
  refreshAllServers, toggleAllAddressVisibility, updateAddressVisibilityButton,
} from './views/servers.js';
import { openSettings } from './views/settings.js';
import { openTerminalShortcutHelp } from './views/terminal-help.js';
import {
  activateTab, closeTab, connectServer, connectWithPassword, disconnectSession, handleRemoteWorkspaceMessage,
  markActiveDesktopHidden, markAllDesktopsInactive, openTabContextMenu, reconnectSession, removeSessionLocal,
  resumeActiveDesktop,
} from './views/workspace.js';

function bindEvents() {
  document.addEventListener('keydown', handleKeyboardShortcuts);
  document.addEventListener('contextmenu', onDocumentContextMenu);
  document.addEventListener('visibilitychange', onVisibilityChange);
  window.addEventListener('focus', onWindowFocus);
  window.addEventListener('blur', onWindowBlur);
  window.addEventListener('message', handleRemoteWorkspaceMessage);
  window.addEventListener(SSH_SIDEBAR_EVENT, renderSidebarContext);

  ['pointerdown', 'keydown', 'wheel', 'scroll'].forEach((type) => {
    window.addEventListener(type, () => pingActivity(false), { capture: true, passive: true });
  });
  document.addEventListener('focusin', () => window.setTimeout(checkTerminalFocus, 0));
  document.addEventListener('focusout', () => window.setTimeout(checkTerminalFocus, 0));
  document.addEventListener('pointerdown', (event) => {
    reportTerminalFocus(isInTerminalSurface(event.target));
    const root = $('context-menu-root');
    if (contextMenuOpen() && !root.contains(event.target)) closeContextMenu();
  }, true);
  window.addEventListener('resize', () => {
    closeContextMenu();
    scheduleAutoPageSizeUpdate();
  });
  window.addEventListener('scroll', (event) => {
    if (!$('context-menu-root').contains(event.target)) closeContextMenu();
  }, true);

  $('lock-screen').addEventListener('click', handleLockScreenClick);
  $('lock-button').addEventListener('click', () => lockLauncher());
  bindTabStrip();
  $('sidebar-toggle').addEventListener('click', toggleSidebar);
  $('settings-button').addEventListener('click', () => openSettings());
  $('about-button').addEventListener('click', () => openAbout());
  $('dashboard-tab').addEventListener('click', () => activateView('dashboard'));
  $('ssh-overview-tab').addEventListener('click', () => activateView('ssh'));
  $('terminal-tab').addEventListener('click', () => activateView('terminal'));
  $('ssh-terminal-tab').addEventListener('click', () => activateView('ssh-terminal'));

  $('tavix-side-nav').addEventListener('click', (event) => {
    const button = event.target.closest('[data-filter]');
    if (button) chooseTavixFilter(button.getAttribute('data-filter'));
  });
  $('ssh-side-nav').addEventListener('click', (event) => {
    const button = event.target.closest('[data-filter]');
    if (button) chooseSSHFilter(button.getAttribute('data-filter'));
  });
  $('server-search').addEventListener('input', onSearchInput);
  $('page-size').addEventListener('change', (event) => choosePageSize(event.target.value));
  $('pagination-buttons').addEventListener('click', (event) => {
    const button = event.target.closest('[data-page]');
    if (!button || button.disabled) return;
    goToDashboardPage(Number(button.getAttribute('data-page')));
  });
  $('server-table-body').addEventListener('click', (event) => {
    const button = event.target.closest('[data-action][data-server-id]');
    if (button) handleTableAction(button.getAttribute('data-action'), button.getAttribute('data-server-id'), button);
  });
  $('server-table-body').addEventListener('dblclick', onServerRowDoubleClick);
  bindServerDrag();
  $('refresh-button').addEventListener('click', () => {
    if (state.unlocked) refreshAllServers();
  });
  $('address-visibility-button').addEventListener('click', () => toggleAllAddressVisibility());
  $('add-server-button').addEventListener('click', () => openServerModal(null));
  $('empty-add-button').addEventListener('click', () => openServerModal(null));

  const menu = $('context-menu-root');
  menu.addEventListener('click', onContextMenuClick);
  menu.addEventListener('keydown', onContextMenuKeyDown);

  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => scheduleAutoPageSizeUpdate()).observe($('server-table-scroll'));
  }
}

async function boot() {
  restoreSidebar();
  restorePageSize();
  bindEvents();
  refreshIcons();
  updateSessionUI();

  let status;
  try {
    status = await api('/status');
  } catch (error) {
    showStatusFailure(error);
    return;
  }
  setStatus(status && typeof status === 'object' ? status : {});
  const version = state.status.version ? String(state.status.version) : '';
  setText('lock-foot', version ? `Tavix 管理器 v${version}` : 'Tavix 管理器');
  setText('launcher-version', version ? `版本 ${version}` : '');

  if (state.status.unlocked === true) {
    showWorkspace();
    loadDashboard();
  } else {
    showLockScreen();
  }
}

publish(HOST, {
  api,
  toast,
  friendlyError,
  setBusy,
  refreshIcons,
  serverByID,
  connectServer: (server, surface = 'desktop') => connectServer(server, surface),
  disconnectSession: (id, options) => disconnectSession(id, options),
  activateView,
  navigationRevision: () => state.navigationRevision,
  loadDashboard: (options) => loadDashboard(options),
  openModal,
  openTerminalShortcutHelp: () => openTerminalShortcutHelp(),
  confirmDialog,
  updateSessionUI,
  normalizeRoutePolicy,
  routeRequestFields,
  effectiveRouteLabel,
  createRouteStatus,
  proxyFieldsetHTML,
  setProxyFieldsetValues,
  setProxyFieldsetEnabled,
  bindProxyFieldset,
  readProxyFieldset,
  focusLockPIN: () => scheduleLockPINFocus(),
});

registerViews({
  // lock screen
  showLockScreen, scheduleLockPINFocus, handleLockScreenTab, lockLauncher,
  // dashboard frame and server list
  loadDashboard, renderDashboard, renderSidebarContext, scheduleAutoPageSizeUpdate, scheduleDashboardRefresh,
  stopDashboardTimer, moveDashboardPage, createServerRow, updateAddressVisibilityButton, openServerContextMenu,
  openServerInBrowser,
  // dialogs
  openServerModal, openPasswordPrompt, openConfigExport, openConfigImport,
  // workspace tabs
  activateTab, markActiveDesktopHidden, markAllDesktopsInactive, resumeActiveDesktop, connectServer,
  connectWithPassword, removeSessionLocal, reconnectSession, closeTab, openTabContextMenu,
});

boot();
