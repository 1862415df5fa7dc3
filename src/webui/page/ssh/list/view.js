// Drawing the SSH list: the rows of the current page, the empty state, the
// filter counts, the summary and the page buttons.
import { HOST, peer } from '../../core/host-contract.js';
import { h, icon, refreshIcons } from '../../terminal/host.js';
import { pageNumberButton, pageStepButton } from '../../ui/page-buttons.js';
import { dragHandleCell, favoriteToggle, rowIconButton } from '../../ui/row-cells.js';
import { PAGE_SIZES, emitSidebarUpdated, state } from '../state.js';
import {
  addressText, autoPageSize, clampPage, entryCounts, filterEntries, isConnected, metricCells, pageCount, pageItems,
  pingCell, systemCell,
} from './model.js';

const $ = (id) => document.getElementById(id);

export function openHostIDs() {
  return new Set(state.hosts.keys());
}

export function filteredEntries() {
  return filterEntries(state.entries, state.filter, state.search, openHostIDs());
}

function routeStatus(entry) {
  const services = peer(HOST);
  return services && typeof services.createRouteStatus === 'function' ? services.createRouteStatus(entry) : null;
}

function metricCell(cell) {
  if (cell.level === null) return h('td', { className: 'col-metric', title: cell.title || null }, '--');
  const fill = h('span', { className: `metric-fill${cell.level ? ` ${cell.level}` : ''}` });
  fill.style.width = `${cell.percent}%`;
  return h('td', { className: 'col-metric', title: cell.title || null }, h('div', { className: 'metric' },
    h('span', { className: 'metric-value' }, cell.text),
    h('span', { className: 'metric-bar' }, fill)));
}

export function createEntryRow(entry) {
  const id = String(entry.id ?? '');
  const name = String(entry.name ?? '');
  const favorite = Boolean(entry.favorite);
  const connected = isConnected(entry, openHostIDs());
  const masked = Boolean(state.hiddenAddresses[id]);
  const address = addressText(entry, masked);
  const ping = pingCell(entry);
  const system = systemCell(entry);
  const metrics = metricCells(entry);
  const starLabel = favorite ? '取消收藏' : '收藏';

  return h('tr', {
    className: `server-row ssh-row${favorite ? ' is-favorite' : ''}${connected ? ' is-active' : ''}`,
    'data-entry-id': id,
    'data-favorite': favorite ? 'true' : 'false',
    'data-connected': connected ? 'true' : 'false',
    draggable: true,
    tabIndex: 0,
  },
  // The row is what moves; its handle only arms the drag.
  dragHandleCell(name, 'span'),
  h('td', { className: 'col-name' },
    h('div', { className: 'server-title' },
      favoriteToggle(favorite, starLabel),
      h('span', { className: 'server-name', title: name }, name)),
    h('div', { className: `server-address${masked ? ' is-masked' : ''}`, title: masked ? null : address }, address)),
  h('td', { className: 'col-ping' },
    h('div', { className: `ping-value${ping.fallback ? ' is-fallback' : ''}`, title: ping.title }, ping.text),
    routeStatus(entry)),
  h('td', { className: 'col-system', title: system.title || null },
    h('div', { className: 'ssh-system-name' }, system.name),
    system.arch ? h('div', { className: 'ssh-system-arch' }, system.arch) : null),
  metricCell(metrics.cpu),
  metricCell(metrics.memory),
  metricCell(metrics.disk),
  h('td', { className: 'col-actions' }, h('div', { className: 'row-actions' },
    rowIconButton('toggle-address', masked ? '显示地址' : '隐藏地址', masked ? 'eye' : 'eye-off'),
    rowIconButton('connect', '打开 SSH 终端', 'square-terminal'),
    rowIconButton('edit', '编辑', 'pencil'),
    rowIconButton('test', '连接测试', 'plug-zap'),
    rowIconButton('delete', '删除', 'trash-2', 'is-danger'))));
}

function scrollArea() {
  return $('ssh-table-scroll');
}

// The height the rows may fill: the scrolling area below the sticky header.
function measurePageSize() {
  const area = scrollArea();
  const header = area ? area.querySelector('thead') : null;
  const areaHeight = area ? area.clientHeight - (header ? header.getBoundingClientRect().height : 0) : 0;
  const row = $('ssh-table-body') ? $('ssh-table-body').querySelector('tr') : null;
  const rowHeight = row ? row.getBoundingClientRect().height : 0;
  return autoPageSize(area && area.clientHeight > 0 ? areaHeight : 0, rowHeight, window.innerHeight);
}

export function currentPageSize() {
  return state.pageSize === 'auto' ? state.effectivePageSize : state.pageSize;
}

let measureFrame = 0;

export function scheduleAutoMeasure() {
  if (measureFrame || state.pageSize !== 'auto') return;
  measureFrame = window.requestAnimationFrame(() => {
    measureFrame = 0;
    if (state.pageSize !== 'auto' || !state.initialized) return;
    const view = $('ssh-view');
    if (!view || view.hidden || state.surface !== 'overview') return;
    const size = measurePageSize();
    if (size === state.effectivePageSize) return;
    state.effectivePageSize = size;
    state.page = 1;
    renderList({ measure: false });
  });
}

function renderPagination(pages) {
  const box = $('ssh-pagination');
  const current = state.page;
  box.replaceChildren(
    pageStepButton(current - 1, '上一页', 'chevron-left', current <= 1),
    ...pageItems(current, pages).map((item) => (item === '…'
      ? h('span', { className: 'page-gap', 'aria-hidden': 'true' }, '…')
      : pageNumberButton(item, current))),
    pageStepButton(current + 1, '下一页', 'chevron-right', current >= pages),
  );
}

function renderEmpty(listLength) {
  const empty = $('ssh-empty');
  empty.hidden = listLength > 0;
  if (listLength > 0) return;
  const none = state.entries.length === 0;
  $('ssh-empty-title').textContent = none ? '尚未添加 SSH' : '没有匹配的 SSH';
  $('ssh-empty-copy').textContent = none
    ? '新增一台 SSH 主机后，即可打开终端或浏览 SFTP 文件。'
    : '请调整筛选条件或搜索关键词。';
  $('ssh-empty-add').hidden = !none;
}

function renderFilterTabs() {
  const counts = entryCounts(state.entries, openHostIDs());
  const byFilter = { all: counts.all, favorite: counts.favorites, active: counts.online };
  document.querySelectorAll('#ssh-filter-tabs [data-ssh-filter]').forEach((button) => {
    const filter = button.getAttribute('data-ssh-filter');
    const active = filter === state.filter;
    button.classList.toggle('is-active', active);
    button.setAttribute('aria-selected', active ? 'true' : 'false');
    button.querySelector('.ssh-filter-count').textContent = String(byFilter[filter] ?? 0);
  });
}

function renderHideAllButton() {
  const button = $('ssh-hide-all');
  const all = state.entries.length > 0 && state.entries.every((entry) => state.hiddenAddresses[entry.id]);
  const label = all ? '显示全部地址' : '隐藏全部地址';
  button.classList.toggle('is-on', all);
  button.setAttribute('aria-pressed', all ? 'true' : 'false');
  button.setAttribute('aria-label', label);
  button.setAttribute('data-tooltip', label);
  button.disabled = state.entries.length === 0;
  const current = button.querySelector('[data-lucide]');
  const wanted = all ? 'eye' : 'eye-off';
  if (!current || current.getAttribute('data-lucide') !== wanted) button.replaceChildren(icon(wanted));
}

// Rows are built anew on every drawing; the keyboard stays on the same row.
function focusedRowID() {
  const active = document.activeElement;
  const row = active && active.closest ? active.closest('#ssh-table-body tr[data-entry-id]') : null;
  return row && row === active ? row.getAttribute('data-entry-id') : null;
}

export function renderList(options = {}) {
  if (!state.initialized) return;
  if (state.pageSize === 'auto' && options.measure !== false && scrollArea() && scrollArea().clientHeight > 0
    && $('ssh-table-body').querySelector('tr')) {
    state.effectivePageSize = measurePageSize();
  }
  const list = filteredEntries();
  const size = currentPageSize();
  const pages = pageCount(list.length, size);
  state.page = clampPage(state.page, pages);
  const start = (state.page - 1) * size;
  const rows = list.slice(start, start + size);
  const focusID = focusedRowID();
  const body = $('ssh-table-body');
  body.replaceChildren(...rows.map((entry) => createEntryRow(entry)));
  if (focusID) {
    const row = Array.from(body.children).find((tr) => tr.getAttribute('data-entry-id') === focusID);
    if (row) row.focus({ preventScroll: true });
  }
  renderEmpty(list.length);
  renderFilterTabs();
  renderHideAllButton();

  const connection = `SSH 连接 ${state.activeCount} / ${state.activeLimit}`;
  $('ssh-summary').textContent = list.length
    ? `共 ${list.length} 个 SSH 条目，第 ${state.page} / ${pages} 页 · ${connection}`
    : `共 0 个 SSH 条目 · ${connection}`;
  const sizeSelect = $('ssh-page-size');
  sizeSelect.value = String(state.pageSize);
  sizeSelect.querySelector('option[value="auto"]').textContent = state.pageSize === 'auto'
    ? `自动（${state.effectivePageSize}）` : '自动';
  renderPagination(pages);
  refreshIcons();
  emitSidebarUpdated();
  if (options.measure !== false) scheduleAutoMeasure();
}

export function moveOverviewPage(delta) {
  if (!state.initialized || !delta) return false;
  const pages = pageCount(filteredEntries().length, currentPageSize());
  const next = clampPage(state.page + (delta < 0 ? -1 : 1), pages);
  if (next === state.page) return false;
  state.page = next;
  renderList();
  return true;
}

export function pageSizeChoices() {
  return [['auto', '自动'], ...PAGE_SIZES.map((size) => [String(size), String(size)])];
}

