// The workspace frame: its markup (list surface, terminal surface, menu),
// the handlers bound once on its root, and how the list and terminal views
// are shown when the page shell navigates to them.
import { escapeHTML, iconHTML, isTextEditable, optionsHTML } from '../../core/dom.js';
import { HOST, peer } from '../../core/host-contract.js';
import { sameFavoriteGroup } from '../../core/server-list.js';
import { host, refreshIcons } from '../../terminal/host.js';
import { workspace } from '../hub.js';
import { PAGE_SIZES, PAGE_SIZE_STORAGE_KEY, entryByID, shellCount, state } from '../state.js';
import { storageSet } from '../../core/storage.js';
import { createRowDrop } from '../../ui/row-drop.js';
import {
  deleteEntry, loadEntries, reorderEntries, restoreConnectedHosts, toggleAddress, toggleAllAddresses, toggleFavorite,
} from './entries.js';
import { buildMenuElement, closeMenu, menuElement, menuOpen, onMenuClick, onMenuKeyDown, openMenu } from './menu.js';
import { FILTERS } from './model.js';
import { moveOverviewPage, renderList, scheduleAutoMeasure } from './view.js';

const SEARCH_SETTLE_MS = 90;
const $ = (id) => document.getElementById(id);

const FILTER_TABS = [['all', '全部'], ['favorite', '收藏'], ['active', '已连接']];

function overviewHTML() {
  const tabs = FILTER_TABS.map(([filter, label]) => `<button type="button" class="ssh-filter-tab" role="tab" data-ssh-filter="${filter}" aria-selected="false"><span>${escapeHTML(label)}</span><span class="ssh-filter-count">0</span></button>`).join('');
  const sizes = optionsHTML([['auto', '自动'], ...PAGE_SIZES.map((size) => [String(size), String(size)])]);
  return `
    <div class="toolbar ssh-toolbar">
      <button id="ssh-add-button" class="button primary" type="button" data-ssh-command="add">${iconHTML('plus')}<span>新增 SSH</span></button>
      <button id="ssh-refresh-button" class="button" type="button" data-ssh-command="refresh">${iconHTML('refresh-cw')}<span>刷新</span></button>
      <button id="ssh-hide-all" class="icon-button" type="button" data-ssh-command="hide-all" data-tooltip="隐藏全部地址" aria-label="隐藏全部地址" aria-pressed="false">${iconHTML('eye-off')}</button>
      <label class="search-field ssh-search-field">
        ${iconHTML('search')}
        <input id="ssh-search" type="search" placeholder="搜索名称、主机、用户或端口" autocomplete="off" spellcheck="false" aria-label="搜索 SSH">
      </label>
      <div id="ssh-filter-tabs" class="ssh-filter-tabs" role="tablist" aria-label="SSH 筛选">${tabs}</div>
    </div>
    <div class="table-panel ssh-table-panel">
      <div id="ssh-table-scroll" class="table-scroll ssh-table-scroll">
        <table class="server-table ssh-table">
          <thead>
            <tr>
              <th class="col-drag" scope="col"><span class="visually-hidden">排序</span></th>
              <th class="col-name" scope="col">SSH</th>
              <th class="col-ping" scope="col">Ping</th>
              <th class="col-system" scope="col">系统</th>
              <th class="col-metric" scope="col">CPU</th>
              <th class="col-metric" scope="col">内存</th>
              <th class="col-metric" scope="col">磁盘</th>
              <th class="col-actions" scope="col">操作</th>
            </tr>
          </thead>
          <tbody id="ssh-table-body"></tbody>
        </table>
        <div id="ssh-empty" class="empty-state" hidden>
          <span class="empty-mark">${iconHTML('server-cog')}</span>
          <h2 id="ssh-empty-title" class="empty-title"></h2>
          <p id="ssh-empty-copy" class="empty-copy"></p>
          <button id="ssh-empty-add" class="button primary" type="button" data-ssh-command="add">${iconHTML('plus')}<span>新增 SSH</span></button>
        </div>
      </div>
      <footer class="table-footer ssh-table-footer">
        <span id="ssh-summary" class="pagination-summary"></span>
        <div class="footer-controls">
          <label class="page-size-field"><span>每页</span><select id="ssh-page-size" aria-label="每页">${sizes}</select></label>
          <div id="ssh-pagination" class="pagination-buttons"></div>
        </div>
      </footer>
    </div>`;
}

function rowOf(target) {
  return target && target.closest ? target.closest('#ssh-table-body tr[data-entry-id]') : null;
}

function entryOfRow(row) {
  return row ? entryByID(row.getAttribute('data-entry-id')) : null;
}

function connect(entry, options = {}) {
  if (workspace.connectEntry) workspace.connectEntry(entry, options);
}

function switchToTerminal(entry) {
  state.activeHostID = entry.id;
  host().activateView('ssh-terminal');
}

export function runEntryAction(action, entry) {
  switch (action) {
    case 'favorite': return toggleFavorite(entry);
    case 'toggle-address': return toggleAddress(entry);
    case 'connect': return connect(entry);
    case 'switch': return switchToTerminal(entry);
    case 'new-shell': return connect(entry, { newShell: true });
    case 'edit': return workspace.openEntryEditor && workspace.openEntryEditor(entry, {});
    case 'clone': return workspace.openEntryEditor && workspace.openEntryEditor(entry, { clone: true });
    case 'test': return workspace.testSavedEntry && workspace.testSavedEntry(entry);
    case 'delete': return deleteEntry(entry);
    default: return undefined;
  }
}

function openRowMenu(entry, event) {
  const item = (label, iconName, action, danger) => ({ label, icon: iconName, danger, run: () => runEntryAction(action, entryByID(entry.id) || entry) });
  const open = state.hosts.has(entry.id);
  const masked = Boolean(state.hiddenAddresses[entry.id]);
  openMenu([
    ...(open
      ? [item('切换到终端', 'square-terminal', 'switch'), item('新建终端', 'plus', 'new-shell')]
      : [item('连接', 'plug', 'connect')]),
    { separator: true },
    item('编辑', 'pencil', 'edit'),
    item('新建克隆', 'copy', 'clone'),
    item('连接测试', 'plug-zap', 'test'),
    item(masked ? '显示地址' : '隐藏地址', masked ? 'eye' : 'eye-off', 'toggle-address'),
    item(entry.favorite ? '取消收藏' : '收藏并置顶', 'star', 'favorite'),
    { separator: true },
    item('删除', 'trash-2', 'delete', true),
  ], event);
}

function onClick(event) {
  if (onMenuClick(event)) return;
  const target = event.target;
  const command = target.closest && target.closest('[data-ssh-command]');
  if (command) {
    const name = command.getAttribute('data-ssh-command');
    if (name === 'add' && workspace.openEntryEditor) workspace.openEntryEditor(null, {});
    else if (name === 'refresh') loadEntries({ manual: true, button: command });
    else if (name === 'hide-all') toggleAllAddresses();
    return;
  }
  const tab = target.closest && target.closest('[data-ssh-filter]');
  if (tab) {
    setFilter(tab.getAttribute('data-ssh-filter'));
    return;
  }
  const page = target.closest && target.closest('#ssh-pagination [data-page]');
  if (page) {
    if (page.disabled) return;
    const number = Number(page.getAttribute('data-page'));
    if (Number.isFinite(number) && number !== state.page) {
      state.page = number;
      renderList();
    }
    return;
  }
  const button = target.closest && target.closest('#ssh-table-body [data-action]');
  const entry = entryOfRow(rowOf(button));
  if (button && entry) runEntryAction(button.getAttribute('data-action'), entry);
}

function onDoubleClick(event) {
  if (event.target.closest('button, a, input, select, textarea, [contenteditable="true"]')) return;
  const entry = entryOfRow(rowOf(event.target));
  if (entry) connect(entry);
}

// The terminal surface opens its own menus before this handler sees the
// event, so only the list's clicks decide here.
function onContextMenu(event) {
  if (isTextEditable(event.target)) return;
  event.preventDefault();
  if (state.surface !== 'overview') return;
  const entry = entryOfRow(rowOf(event.target));
  if (entry) openRowMenu(entry, event);
  else if (!(menuElement() && menuElement().contains(event.target))) closeMenu();
}

let searchTimer = 0;

function onInput(event) {
  if (event.target.id !== 'ssh-search') return;
  window.clearTimeout(searchTimer);
  searchTimer = window.setTimeout(() => {
    const search = $('ssh-search').value.trim().toLowerCase();
    if (search === state.search) return;
    state.search = search;
    state.page = 1;
    renderList();
  }, SEARCH_SETTLE_MS);
}

function onChange(event) {
  if (event.target.id !== 'ssh-page-size') return;
  const number = Number(event.target.value);
  state.pageSize = PAGE_SIZES.includes(number) ? number : 'auto';
  storageSet(PAGE_SIZE_STORAGE_KEY, String(state.pageSize));
  state.page = 1;
  renderList();
}

function onPointerDown(event) {
  const handle = event.target.closest && event.target.closest('#ssh-table-body .drag-handle');
  const row = rowOf(handle);
  state.dragArmedID = row ? row.getAttribute('data-entry-id') : '';
}

// Drag and drop: only a row armed by its handle moves, and only within its
// own group (favourites or the rest).
const rowDrop = createRowDrop({
  bodyID: 'ssh-table-body',
  idAttribute: 'data-entry-id',
  draggedID: () => state.dragSourceID,
  accepts: (draggedID, targetID) => sameFavoriteGroup(entryByID(draggedID), entryByID(targetID)),
});

function onDragStart(event) {
  const row = rowOf(event.target);
  if (!row || row.getAttribute('data-entry-id') !== state.dragArmedID) {
    event.preventDefault();
    return;
  }
  closeMenu();
  state.dragSourceID = state.dragArmedID;
  row.classList.add('is-dragging');
  $('ssh-table-body').classList.add('is-dragging');
  if (event.dataTransfer) {
    event.dataTransfer.effectAllowed = 'move';
    try {
      event.dataTransfer.setData('text/plain', state.dragSourceID);
    } catch (_) {
      // The drag works without the data; it stays inside this page.
    }
  }
}

function finishDrag() {
  const body = $('ssh-table-body');
  if (body) {
    body.classList.remove('is-dragging');
    body.querySelectorAll('tr.is-dragging').forEach((row) => row.classList.remove('is-dragging'));
  }
  rowDrop.clearMarks(null);
  state.dragSourceID = '';
  state.dragArmedID = '';
}

function onDrop(event) {
  const source = state.dragSourceID;
  const place = rowDrop.dropPlace(event);
  finishDrag();
  if (place) reorderEntries(source, place.targetID, place.after);
}

function onKeyDown(event) {
  if (onMenuKeyDown(event)) return;
  if (event.key === 'Escape' && menuOpen()) {
    event.preventDefault();
    closeMenu();
    return;
  }
  if (event.key === 'Enter' && !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey) {
    const row = rowOf(event.target);
    if (row && row === event.target) {
      event.preventDefault();
      const entry = entryOfRow(row);
      if (entry) connect(entry);
    }
  }
}

function onResize() {
  closeMenu();
  if (state.surface === 'terminal' && workspace.refitActiveShell) workspace.refitActiveShell();
  scheduleAutoMeasure();
}

function onDocumentPointerDown(event) {
  const menu = menuElement();
  if (menuOpen() && menu && !menu.contains(event.target)) closeMenu();
}

export function ensureWorkspace() {
  if (state.initialized) return;
  const root = $('ssh-root');
  if (!root) throw new Error('SSH 管理器视图尚未加载');
  const overview = document.createElement('div');
  overview.id = 'ssh-overview';
  overview.className = 'ssh-overview';
  overview.innerHTML = overviewHTML();
  const terminal = document.createElement('div');
  terminal.id = 'ssh-terminal-surface';
  terminal.className = 'ssh-terminal-surface';
  terminal.hidden = true;
  root.replaceChildren(overview, terminal, buildMenuElement());
  if (workspace.buildTerminalSurface) workspace.buildTerminalSurface(terminal);

  root.addEventListener('click', onClick);
  root.addEventListener('dblclick', onDoubleClick);
  root.addEventListener('contextmenu', onContextMenu);
  root.addEventListener('input', onInput);
  root.addEventListener('change', onChange);
  root.addEventListener('pointerdown', onPointerDown, true);
  root.addEventListener('dragstart', onDragStart);
  root.addEventListener('dragover', rowDrop.onDragOver);
  root.addEventListener('drop', onDrop);
  root.addEventListener('dragend', finishDrag);
  root.addEventListener('keydown', onKeyDown, true);
  root.addEventListener('scroll', (event) => {
    const menu = menuElement();
    if (!menu || !menu.contains(event.target)) closeMenu();
  }, true);
  window.addEventListener('resize', onResize);
  document.addEventListener('pointerdown', onDocumentPointerDown, true);
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => scheduleAutoMeasure()).observe($('ssh-table-scroll'));

  state.initialized = true;
  refreshIcons();
  renderList();
}

export function setSurface(surface) {
  state.surface = surface === 'terminal' ? 'terminal' : 'overview';
  const overview = $('ssh-overview');
  const terminal = $('ssh-terminal-surface');
  if (overview) overview.hidden = state.surface !== 'overview';
  if (terminal) terminal.hidden = state.surface !== 'terminal';
  if (state.surface !== 'overview') closeMenu();
}

export function showOverview() {
  ensureWorkspace();
  setSurface('overview');
}

export function setFilter(filter) {
  ensureWorkspace();
  if (!FILTERS.includes(filter)) return;
  state.filter = filter;
  state.page = 1;
  renderList();
}

function navigationRevision() {
  const services = peer(HOST);
  return services ? services.navigationRevision() : 0;
}

// The first visit loads the list and brings back connected hosts; later
// visits only bring back hosts and redraw.
async function loadForActivation() {
  if (!state.loaded && !state.loading) {
    await loadEntries({ showRestored: true, background: true });
  } else if (state.loading) {
    await loadEntries({ showRestored: true, background: true });
  } else {
    await restoreConnectedHosts();
    renderList();
    if (state.surface === 'terminal' && workspace.refitActiveShell) workspace.refitActiveShell();
  }
}

export async function activateOverview() {
  const revision = navigationRevision();
  ensureWorkspace();
  showOverview();
  await loadForActivation();
  if (navigationRevision() !== revision) return;
  showOverview();
  window.requestAnimationFrame(() => {
    const search = $('ssh-search');
    if (search && navigationRevision() === revision && state.surface === 'overview') search.focus({ preventScroll: true });
  });
}

function terminalPageActive() {
  const view = $('ssh-view');
  const tab = $('ssh-terminal-tab');
  return Boolean(view && !view.hidden && tab && tab.classList.contains('is-active'));
}

export async function activateTerminal() {
  const revision = navigationRevision();
  ensureWorkspace();
  await loadForActivation();
  if (navigationRevision() !== revision || !terminalPageActive()) return;
  let hostID = state.hosts.has(state.activeHostID) ? state.activeHostID : '';
  if (!hostID) {
    const first = Array.from(state.hosts.values()).find((open) => open.shells.size > 0);
    hostID = first ? first.id : '';
  }
  if (!hostID) {
    showOverview();
    return;
  }
  setSurface('terminal');
  if (workspace.showTerminalSurface) workspace.showTerminalSurface();
  state.activeHostID = hostID;
  if (workspace.activateHost) workspace.activateHost(hostID);
}

export function handleF5(event) {
  if (!event || (event.key !== 'F5' && event.code !== 'F5')) return false;
  const view = $('ssh-view');
  if (!view || view.hidden) return false;
  event.preventDefault();
  return true;
}

export { closeMenu, moveOverviewPage, openMenu, shellCount };
