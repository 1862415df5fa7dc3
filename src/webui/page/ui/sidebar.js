// The collapsible sidebar, remembered across starts.
import { $ } from '../core/dom.js';
import { refreshIcons, replaceIcon } from '../core/icons.js';
import { storageGet, storageSet } from '../core/storage.js';
import { views } from '../core/views.js';

const SIDEBAR_STORAGE_KEY = 'tavix-login-sidebar-collapsed';

function applySidebarState(collapsed) {
  const workspace = $('workspace');
  workspace.classList.toggle('is-sidebar-collapsed', collapsed);
  const toggle = $('sidebar-toggle');
  const label = collapsed ? '展开侧边栏' : '收起侧边栏';
  toggle.setAttribute('data-tooltip', label);
  toggle.setAttribute('aria-label', label);
  toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  replaceIcon(toggle, collapsed ? 'panel-left-open' : 'panel-left-close');
  refreshIcons();
}

export function toggleSidebar() {
  const collapsed = !$('workspace').classList.contains('is-sidebar-collapsed');
  applySidebarState(collapsed);
  storageSet(SIDEBAR_STORAGE_KEY, collapsed ? '1' : '0');
  views.scheduleAutoPageSizeUpdate();
}

export function restoreSidebar() {
  applySidebarState(storageGet(SIDEBAR_STORAGE_KEY) === '1');
}
