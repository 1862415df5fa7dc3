// The dashboard frame: sidebar filters and counts, search, page size,
// pagination and the poll that keeps statuses fresh.
import { api } from '../core/api.js';
import { $, isVisible, setText } from '../core/dom.js';
import { friendlyError } from '../core/errors.js';
import { formatInterval } from '../core/format.js';
import { SSH, callOptional } from '../core/host-contract.js';
import { refreshIcons, replaceIcon } from '../core/icons.js';
import { activateView, updateSessionUI } from '../core/navigation.js';
import {
  clampPage, dashboardServers, filterServers, pageCount, pageNumbers, pollDelay, rowsThatFit, serverState,
} from '../core/server-list.js';
import { setDashboard, state } from '../core/state.js';
import { storageGet, storageSet } from '../core/storage.js';
import { views } from '../core/views.js';
import { setBusy } from '../ui/busy.js';
import { closeContextMenu, contextMenuTarget } from '../ui/context-menu.js';
import { pageNumberButton, pageStepButton } from '../ui/page-buttons.js';
import { toast } from '../ui/toast.js';
import { draggingServerID } from './servers.js';

const PAGE_SIZE_STORAGE_KEY = 'tavix-login-page-size';
export const SSH_SIDEBAR_EVENT = 'tavix:ssh-sidebar-updated';
const PAGE_SIZES = [10, 20, 30, 60, 100];
const DEFAULT_ROW_HEIGHT = 70;
const DEFAULT_HEADER_HEIGHT = 41;
const SEARCH_SETTLE_MS = 90;
const DEFAULT_AUTO_PAGE_SIZE = 10;

// What the server list shows: its filter and search, its page, and the page
// size chosen ('auto' or a number), last measured and last drawn.
const listView = {
  filter: 'all',
  search: '',
  page: 1,
  pageSize: 'auto',
  autoPageSize: DEFAULT_AUTO_PAGE_SIZE,
  renderedPageSize: DEFAULT_AUTO_PAGE_SIZE,
};
// The list's loading: one request at a time, one more queued behind it, and
// the timer of the next poll.
const poll = { loading: false, queued: false, timer: 0 };
let pageSizeFrame = 0;
let searchTimer = 0;

function shownServers() {
  return filterServers(dashboardServers(), listView.filter, listView.search);
}

const TAVIX_FILTERS = [
  { filter: 'all', key: 'all', label: '所有 Tavix', icon: 'server' },
  { filter: 'favorites', key: 'favorite', label: '我的收藏', icon: 'star' },
  { filter: 'online', key: 'online', label: '当前可用', icon: 'wifi' },
];

const SSH_FILTERS = [
  { filter: 'all', key: 'all', count: 'all', label: '所有 SSH', icon: 'server' },
  { filter: 'favorite', key: 'favorite', count: 'favorites', label: '我的收藏', icon: 'star' },
  { filter: 'active', key: 'online', count: 'online', label: '已连接', icon: 'wifi' },
];

export function renderSidebarContext() {
  const servers = dashboardServers();
  const tavixCounts = {
    all: servers.length,
    favorites: servers.filter((server) => server.favorite).length,
    online: servers.filter((server) => serverState(server) === 'online').length,
  };
  TAVIX_FILTERS.forEach((item) => {
    renderFilterButton('tavix', item, listView.filter === item.filter, tavixCounts[item.filter]);
  });

  const sshState = callOptional(SSH, 'sidebarState') || {};
  const sshFilter = typeof sshState.filter === 'string' ? sshState.filter : 'all';
  const sshCounts = sshState.counts && typeof sshState.counts === 'object' ? sshState.counts : {};
  SSH_FILTERS.forEach((item) => {
    renderFilterButton('ssh', item, sshFilter === item.filter, Number(sshCounts[item.count]) || 0);
  });

  const servicesWithInterval = servers
    .map((server) => Number(server.check_interval_seconds))
    .filter((value) => Number.isFinite(value) && value > 0);
  let interval = '--';
  if (servers.length > 0) interval = servicesWithInterval.length ? formatInterval(Math.min(...servicesWithInterval)) : '关闭';
  setText('tavix-summary-active', String(Number(state.dashboard && state.dashboard.active_count) || 0));
  setText('tavix-summary-interval', interval);
}

function renderFilterButton(scope, item, active, count) {
  const nav = $(`${scope}-side-nav`);
  const button = nav ? nav.querySelector(`[data-filter="${item.filter}"]`) : null;
  if (!button) return;
  button.classList.toggle('is-active', active);
  button.setAttribute('aria-pressed', active ? 'true' : 'false');
  button.setAttribute('data-tooltip', `${item.label}（${count}）`);
  setText(`${scope}-nav-${item.key}-label`, item.label);
  setText(`${scope}-nav-${item.key}-count`, String(count));
  const iconBox = $(`${scope}-nav-${item.key}-icon`);
  if (iconBox && iconBox.getAttribute('data-icon') !== item.icon) {
    iconBox.setAttribute('data-icon', item.icon);
    replaceIcon(iconBox, item.icon);
  }
}

function listScale() {
  const panel = $('server-table-panel');
  if (!panel) return 1;
  const value = parseFloat(getComputedStyle(panel).getPropertyValue('--list-scale'));
  return Number.isFinite(value) && value > 0 ? value : 1;
}

function measureAutoPageSize() {
  const area = $('server-table-scroll');
  if (!area || !isVisible(area) || area.clientHeight <= 0) return listView.autoPageSize || DEFAULT_AUTO_PAGE_SIZE;
  const scale = listScale();
  const header = area.querySelector('thead');
  const headerHeight = (header && header.getBoundingClientRect().height) || DEFAULT_HEADER_HEIGHT * scale;
  const footer = $('server-table-footer');
  const footerHeight = footer && !footer.hidden ? footer.getBoundingClientRect().height : 0;
  const row = $('server-table-body').querySelector('tr');
  const rowHeight = (row && row.getBoundingClientRect().height) || DEFAULT_ROW_HEIGHT * scale;
  const rows = rowsThatFit(area.clientHeight, headerHeight, footerHeight, rowHeight);
  listView.autoPageSize = rows;
  return rows;
}

function resolvePageSize() {
  if (listView.pageSize === 'auto') return measureAutoPageSize();
  return listView.pageSize;
}

export function renderDashboard(options = {}) {
  if (!options.keepContextMenu) closeContextMenu();
  renderSidebarContext();
  if (!state.dashboard) return;

  const list = shownServers();
  const footer = $('server-table-footer');
  footer.hidden = list.length === 0;

  const size = resolvePageSize();
  listView.renderedPageSize = size;
  const autoOption = $('page-size').querySelector('option[value="auto"]');
  autoOption.textContent = listView.pageSize === 'auto' ? `自动（${size}）` : '自动';

  const pages = pageCount(list.length, size);
  listView.page = clampPage(listView.page, pages);
  const start = (listView.page - 1) * size;
  const rows = list.slice(start, start + size);
  const focus = focusedRowControl();
  $('server-table-body').replaceChildren(...rows.map((server) => views.createServerRow(server)));
  restoreRowFocus(focus);

  setText('pagination-summary',
    `第 ${rows.length ? start + 1 : 0}-${start + rows.length} 条 · 共 ${list.length} 条 · 第 ${listView.page}/${pages} 页`);
  const pager = $('pagination-buttons');
  const pagerFocus = pager.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : null;
  renderPaginationButtons(pages);
  if (pagerFocus) {
    const same = Array.from(pager.children).find((b) => b.getAttribute('aria-label') === pagerFocus && !b.disabled);
    (same || pager.querySelector('.is-current')).focus({ preventScroll: true });
  }

  const empty = $('empty-state');
  empty.hidden = list.length > 0;
  if (list.length === 0) {
    const none = dashboardServers().length === 0;
    setText('empty-title', none ? '尚未新增 Tavix' : '找不到符合项目');
    setText('empty-copy', none ? '保存常用的 Tavix 远程地址，日后即可快速连接。' : '请调整搜索词或左侧筛选条件。');
    $('empty-add-button').hidden = !none;
  }

  const menu = contextMenuTarget();
  if (options.keepContextMenu && menu && menu.kind === 'server' && !rows.some((server) => server.id === menu.id)) {
    closeContextMenu();
  }
  views.updateAddressVisibilityButton();
  refreshIcons();
}

// Every render builds the rows anew, and the poll renders unasked: the
// control the keyboard was on must be found again in the new rows, or the
// focus would drop to the page body under the user's hands.
function rowControlKey(el) {
  const action = el.getAttribute('data-action');
  if (action) return `[data-action="${action}"]`;
  return el.classList.contains('drag-handle') ? '.drag-handle' : null;
}

function focusedRowControl() {
  const body = $('server-table-body');
  const active = document.activeElement;
  if (!active || !body.contains(active)) return null;
  const row = active.closest('tr[data-server-id]');
  if (!row) return null;
  return {
    id: row.getAttribute('data-server-id'),
    key: rowControlKey(active),
    index: Array.from(body.children).indexOf(row),
  };
}

function restoreRowFocus(focus) {
  if (!focus) return;
  const rows = Array.from($('server-table-body').children);
  // The same server's row, else the row that took its place, else the last.
  const row = rows.find((tr) => tr.getAttribute('data-server-id') === focus.id)
    || rows[Math.min(focus.index, rows.length - 1)];
  const target = row
    ? (focus.key && row.querySelector(focus.key)) || row.querySelector('[data-action="connect"]')
    : $('add-server-button');
  if (target) target.focus({ preventScroll: true });
}

function renderPaginationButtons(pages) {
  const box = $('pagination-buttons');
  const current = listView.page;
  box.replaceChildren(
    pageStepButton(1, '第一页', 'chevrons-left', current <= 1),
    pageStepButton(current - 1, '上一页', 'chevron-left', current <= 1),
    ...pageNumbers(current, pages).map((page) => pageNumberButton(page, current)),
    pageStepButton(current + 1, '下一页', 'chevron-right', current >= pages),
    pageStepButton(pages, '最后一页', 'chevrons-right', current >= pages),
  );
}

// A page button of the list's footer.
export function goToDashboardPage(page) {
  if (!Number.isFinite(page) || page === listView.page) return;
  listView.page = page;
  renderDashboard();
}

export function moveDashboardPage(step) {
  if (!state.dashboard) return false;
  const size = listView.renderedPageSize || DEFAULT_AUTO_PAGE_SIZE;
  const pages = pageCount(shownServers().length, size);
  const next = clampPage(listView.page + (step < 0 ? -1 : 1), pages);
  if (next === listView.page) return false;
  listView.page = next;
  renderDashboard();
  return true;
}

export function scheduleAutoPageSizeUpdate() {
  if (pageSizeFrame) return;
  pageSizeFrame = window.requestAnimationFrame(() => {
    pageSizeFrame = 0;
    if (listView.pageSize !== 'auto' || state.view !== 'dashboard' || !state.dashboard || !state.unlocked) return;
    const previous = listView.renderedPageSize;
    const firstVisible = (listView.page - 1) * previous;
    const size = measureAutoPageSize();
    if (size === previous) return;
    listView.page = Math.floor(firstVisible / size) + 1;
    renderDashboard({ keepContextMenu: true });
  });
}

export function restorePageSize() {
  const stored = storageGet(PAGE_SIZE_STORAGE_KEY);
  const number = Number(stored);
  listView.pageSize = PAGE_SIZES.includes(number) && String(number) === stored ? number : 'auto';
  $('page-size').value = String(listView.pageSize);
}

export function choosePageSize(value) {
  const number = Number(value);
  listView.pageSize = PAGE_SIZES.includes(number) ? number : 'auto';
  storageSet(PAGE_SIZE_STORAGE_KEY, String(listView.pageSize));
  listView.page = 1;
  renderDashboard();
}

export function chooseTavixFilter(filter) {
  listView.filter = filter;
  listView.page = 1;
  renderDashboard();
  if (state.view !== 'dashboard') activateView('dashboard');
}

export function chooseSSHFilter(filter) {
  callOptional(SSH, 'setSidebarFilter', filter);
  renderSidebarContext();
  if (!(state.view === 'ssh' && state.sshSurface === 'overview')) activateView('ssh');
}

export function onSearchInput() {
  if (searchTimer) window.clearTimeout(searchTimer);
  searchTimer = window.setTimeout(() => {
    searchTimer = 0;
    const query = $('server-search').value.trim().toLowerCase();
    if (query === listView.search) return;
    listView.search = query;
    listView.page = 1;
    renderDashboard();
  }, SEARCH_SETTLE_MS);
}

export async function loadDashboard(options = {}) {
  if (!state.unlocked || draggingServerID()) return;
  if (poll.loading) {
    poll.queued = true;
    return;
  }
  poll.loading = true;
  const button = options.manual ? $('refresh-button') : null;
  if (button) setBusy(button, true, '刷新中');
  try {
    const data = await api('/dashboard');
    setDashboard(data && typeof data === 'object' ? data : {});
    renderDashboard({ keepContextMenu: Boolean(options.silent) });
    updateSessionUI();
  } catch (error) {
    if (!(error && error.code === 'locked') && !options.silent) toast(friendlyError(error), 'error');
  } finally {
    poll.loading = false;
    if (button) setBusy(button, false);
    if (poll.queued) {
      poll.queued = false;
      loadDashboard({ silent: true });
    }
    scheduleDashboardRefresh();
  }
}

export function stopDashboardTimer() {
  if (poll.timer) window.clearTimeout(poll.timer);
  poll.timer = 0;
}

export function scheduleDashboardRefresh() {
  stopDashboardTimer();
  if (!state.unlocked || document.visibilityState === 'hidden') return;
  const delay = pollDelay(dashboardServers(), Date.now());
  if (delay === null) return;
  poll.timer = window.setTimeout(() => {
    poll.timer = 0;
    loadDashboard({ silent: true });
  }, delay);
}
