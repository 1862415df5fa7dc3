// Listing a remote directory and drawing the list, the selection bar and the
// footer of the files panel.
import { h, icon } from '../core/dom.js';
import { drawFavorites, loadFavorites } from './favorites.js';
import { filesCall, host } from './host.js';
import { formatBytes, iconFor, platformOf, sortEntries } from './paths.js';
import { filesState, viewOf } from './state.js';

export function shownEntries(files) {
  const visible = files.showHidden ? files.entries : files.entries.filter((entry) => !entry.hidden);
  return sortEntries(visible, files.sortField, files.sortDirection);
}

export function isSelected(files, path) {
  return files.selected.includes(path);
}

export function selectedEntries(files) {
  const chosen = new Set(files.selected);
  return files.entries.filter((entry) => chosen.has(entry.path));
}

function metaLine(entry) {
  if (entry.is_dir) return entry.perm ? `文件夹 · ${entry.perm}` : '文件夹';
  return [formatBytes(entry.size), entry.mod_time].filter((part) => part !== undefined && part !== null && part !== '')
    .join(' · ');
}

function rowOf(files, entry) {
  const selected = isSelected(files, entry.path);
  return h('div', {
    className: `tf-row${selected ? ' is-selected' : ''}${entry.is_dir ? ' is-dir' : ''}`,
    role: 'option',
    tabIndex: 0,
    'aria-selected': selected ? 'true' : 'false',
    'data-path': String(entry.path ?? ''),
    title: String(entry.path ?? ''),
  },
  h('input', { type: 'checkbox', className: 'tf-row-check', checked: selected, tabIndex: -1, 'aria-label': '选择' }),
  h('span', { className: 'tf-row-icon' }, icon(iconFor(entry))),
  h('span', { className: 'tf-row-text' },
    h('span', { className: 'tf-row-name' }, String(entry.name ?? '')),
    h('span', { className: 'tf-row-meta' }, metaLine(entry))),
  h('button', { type: 'button', className: 'icon-button tf-row-more', title: '更多操作', 'aria-label': '更多操作', tabIndex: -1 },
    icon('ellipsis')));
}

export function drawFooter(session) {
  const view = viewOf(session);
  if (!view) return;
  const files = filesState(session);
  const count = `${shownEntries(files).length} 项`;
  view.count.textContent = files.selected.length ? `${count} · 已选 ${files.selected.length} 项` : count;
}

export function drawSelectionBar(session) {
  const view = viewOf(session);
  if (!view) return;
  const files = filesState(session);
  const shown = shownEntries(files);
  const n = files.selected.length;
  view.selectionBar.hidden = n === 0;
  view.selectionCount.textContent = `已选 ${n} 项`;
  const all = shown.length > 0 && shown.every((entry) => isSelected(files, entry.path));
  view.selectAll.textContent = all ? '不选' : '全选';
  drawFooter(session);
}

export function showListMessage(session, text, footer) {
  const view = viewOf(session);
  if (!view) return;
  view.list.replaceChildren(h('div', { className: 'tf-list-message', 'data-list-state': true }, text));
  if (footer !== undefined) view.count.textContent = footer;
}

export function drawList(session) {
  const view = viewOf(session);
  if (!view) return;
  const files = filesState(session);
  view.pathInput.value = files.canonical || files.path;
  view.list.classList.toggle('is-grid', files.view === 'grid');
  const shown = shownEntries(files);
  if (!shown.length) {
    view.list.replaceChildren(h('div', { className: 'tf-list-message', 'data-list-state': true }, '此目录为空'));
  } else {
    view.list.replaceChildren(...shown.map((entry) => rowOf(files, entry)));
  }
  host().refreshIcons();
  drawSelectionBar(session);
  drawFavorites(session);
}

const inFlight = new WeakMap();

// The listing under way, if any, settled whatever its outcome.
export function listingSettled(session) {
  return inFlight.get(session) || Promise.resolve(false);
}

// Lists `path` ("" for the remote's start directory); answers success.
export function loadDirectory(session, path, options = {}) {
  const files = filesState(session);
  if (files.loading) return Promise.resolve(false);
  files.loading = true;
  const running = listDirectory(session, path, options);
  inFlight.set(session, running);
  running.finally(() => {
    if (inFlight.get(session) === running) inFlight.delete(session);
  });
  return running;
}

async function listDirectory(session, path, { keepSelection = false }) {
  const files = filesState(session);
  if (!keepSelection) {
    files.selected = [];
    files.anchorPath = '';
  }
  showListMessage(session, '正在读取目录');
  try {
    const query = { path };
    if (files.rootID) query.root_id = files.rootID;
    const answer = (await filesCall(session, 'list', { query })) || {};
    files.rootID = String(answer.root_id ?? files.rootID ?? '');
    files.rootName = String(answer.root_name ?? '');
    files.path = String(answer.path ?? path ?? '');
    files.canonical = String(answer.canonical ?? answer.path ?? '');
    files.parent = String(answer.parent ?? '');
    files.entries = Array.isArray(answer.entries) ? answer.entries.filter((e) => e && typeof e === 'object') : [];
    // The remote names its own system ("windows", "linux", "darwin"...); only
    // Windows changes how the terminal enters a directory.
    const named = String(answer.platform ?? '');
    if (named) files.platform = /^win/i.test(named) ? 'windows' : 'linux';
    else if (!files.platform) files.platform = platformOf(files.canonical);
    if (keepSelection) {
      const listed = new Set(files.entries.map((entry) => entry.path));
      files.selected = files.selected.filter((p) => listed.has(p));
    }
    files.loaded = true;
    files.loading = false;
    drawList(session);
    if (!files.favoritesLoaded) loadFavorites(session);
    return true;
  } catch (error) {
    files.loading = false;
    showListMessage(session, host().friendlyError(error), '读取失败');
    return false;
  }
}

export function refresh(session, keepSelection = true) {
  const files = filesState(session);
  return loadDirectory(session, files.canonical || files.path, { keepSelection });
}
