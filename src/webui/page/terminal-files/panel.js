// The files panel in a terminal session's side panel: its frame, the
// selection, the keys and the menus.
import { h, icon } from '../core/dom.js';
import {
  compressItems, copyFullPaths, createItem, deleteItems, downloadItems, editPermissions, extractItem, navigateTerminal,
  openItem, paste, putInClipboard, renameItem, showProperties, targetsOf, uploadFiles,
} from './actions.js';
import { bindPathField, fileChooser, menuUnder, toolButton } from './controls.js';
import { drawFavorites, favoriteDirectory, loadFavorites, setFavoriteOpener, toggleCurrentFavorite } from './favorites.js';
import { host } from './host.js';
import {
  drawList, drawSelectionBar, isSelected, listingSettled, loadDirectory, refresh, shownEntries, showListMessage,
} from './listing.js';
import { closeMenus, openMenu } from './menu.js';
import { isArchive, parentOf } from './paths.js';
import { contextOf, currentDir, filesState, setView, viewOf } from './state.js';

function entryOf(session, row) {
  const path = row ? row.getAttribute('data-path') : null;
  if (path === null) return null;
  return filesState(session).entries.find((entry) => entry.path === path) || null;
}

function redrawSelection(session) {
  const view = viewOf(session);
  const files = filesState(session);
  if (!view) return;
  view.list.querySelectorAll('.tf-row').forEach((row) => {
    const on = isSelected(files, row.getAttribute('data-path'));
    row.classList.toggle('is-selected', on);
    row.setAttribute('aria-selected', on ? 'true' : 'false');
    const box = row.querySelector('.tf-row-check');
    if (box) box.checked = on;
  });
  drawSelectionBar(session);
}

function setSelection(session, paths) {
  const files = filesState(session);
  files.selected = Array.from(new Set(paths));
  redrawSelection(session);
}

function toggleOne(session, path) {
  const files = filesState(session);
  files.anchorPath = path;
  setSelection(session, isSelected(files, path) ? files.selected.filter((p) => p !== path) : [...files.selected, path]);
}

function selectAllOrNone(session) {
  const files = filesState(session);
  const shown = shownEntries(files);
  const all = shown.length > 0 && shown.every((entry) => isSelected(files, entry.path));
  setSelection(session, all ? [] : shown.map((entry) => entry.path));
}

function invertSelection(session) {
  const files = filesState(session);
  setSelection(session, shownEntries(files).filter((entry) => !isSelected(files, entry.path)).map((entry) => entry.path));
}

function itemMenu(session, entry) {
  const files = filesState(session);
  const chosen = targetsOf(session, entry);
  if (chosen.length > 1) {
    const n = chosen.length;
    return [
      { label: `剪切 ${n} 项`, icon: 'scissors', run: () => putInClipboard(session, chosen, 'cut') },
      { label: `复制 ${n} 项`, icon: 'copy', run: () => putInClipboard(session, chosen, 'copy') },
      { label: '复制完整路径', icon: 'clipboard-copy', run: () => copyFullPaths(chosen) },
      { label: '下载选中项', icon: 'download', run: () => downloadItems(session, chosen) },
      { label: `压缩 ${n} 项`, icon: 'file-archive', run: () => compressItems(session, chosen) },
      { separator: true },
      { label: `删除 ${n} 项`, icon: 'trash-2', danger: true, run: () => deleteItems(session, chosen) },
    ];
  }
  const items = entry.is_dir
    ? [
      { label: '打开', icon: 'folder-open', run: () => openItem(session, entry) },
      { label: '将终端定位到此目录', icon: 'terminal', run: () => navigateTerminal(session, entry.path) },
    ]
    : [
      { label: '打开或编辑', icon: 'file-pen', run: () => openItem(session, entry) },
      { label: '下载', icon: 'download', run: () => downloadItems(session, [entry]) },
    ];
  items.push(
    { separator: true },
    { label: '剪切', icon: 'scissors', hint: 'Ctrl+X', run: () => putInClipboard(session, [entry], 'cut') },
    { label: '复制', icon: 'copy', hint: 'Ctrl+C', run: () => putInClipboard(session, [entry], 'copy') },
    { label: '复制完整路径', icon: 'clipboard-copy', run: () => copyFullPaths([entry]) },
    { label: '重命名', icon: 'pencil', hint: 'F2', run: () => renameItem(session, entry) },
    { label: '压缩', icon: 'file-archive', run: () => compressItems(session, [entry]) },
  );
  if (!entry.is_dir && isArchive(entry.name)) items.push({ label: '解压', icon: 'package-open', run: () => extractItem(session, entry) });
  items.push(
    {
      label: entry.is_dir ? '收藏此目录' : '收藏所在目录',
      icon: 'star',
      run: () => favoriteDirectory(session, entry.is_dir ? entry.path : (parentOf(entry.path) || currentDir(files))),
    },
    { label: '权限', icon: 'shield', run: () => editPermissions(session, entry) },
    { label: '属性', icon: 'info', run: () => showProperties(session, entry) },
    { separator: true },
    { label: '删除', icon: 'trash-2', hint: 'Delete', danger: true, run: () => deleteItems(session, [entry]) },
  );
  return items;
}

function spaceMenu(session) {
  const files = filesState(session);
  const view = viewOf(session);
  const items = [
    { label: '新建目录', icon: 'folder-plus', run: () => createItem(session, 'mkdir') },
    { label: '新建文件', icon: 'file-plus', run: () => createItem(session, 'touch') },
    { label: '上传文件', icon: 'upload', run: () => view && view.chooser.click() },
  ];
  if (files.clipboard.length) {
    items.push({ label: `粘贴 ${files.clipboard.length} 项`, icon: 'clipboard-paste', hint: 'Ctrl+V', run: () => paste(session) });
  }
  items.push(
    { separator: true },
    { label: '将终端定位到当前目录', icon: 'terminal', run: () => navigateTerminal(session, currentDir(files)) },
    {
      label: files.showHidden ? '隐藏隐藏文件' : '显示隐藏文件',
      icon: files.showHidden ? 'eye-off' : 'eye',
      run: () => {
        files.showHidden = !files.showHidden;
        files.selected = files.selected.filter((p) => shownEntries(files).some((e) => e.path === p));
        drawList(session);
      },
    },
    { label: '刷新', icon: 'refresh-cw', run: () => refresh(session) },
  );
  return items;
}

const SORTS = [['name', '按名称'], ['time', '按修改时间'], ['size', '按大小']];

function sortMenu(session) {
  const files = filesState(session);
  const items = SORTS.map(([field, label]) => ({
    label: field === files.sortField ? `✓ ${label}（${files.sortDirection === 'desc' ? '降序' : '升序'}）` : label,
    run: () => {
      if (files.sortField === field) files.sortDirection = files.sortDirection === 'desc' ? 'asc' : 'desc';
      else {
        files.sortField = field;
        files.sortDirection = 'asc';
      }
      drawList(session);
    },
  }));
  items.push({ separator: true }, {
    label: files.sortDirection === 'desc' ? '当前降序，切换为升序' : '当前升序，切换为降序',
    icon: 'arrow-up-down',
    run: () => {
      files.sortDirection = files.sortDirection === 'desc' ? 'asc' : 'desc';
      drawList(session);
    },
  });
  return items;
}

function onListClick(session, event) {
  const row = event.target.closest('.tf-row');
  if (!row) return;
  const entry = entryOf(session, row);
  if (!entry) return;
  if (event.target.closest('.tf-row-more')) {
    if (!isSelected(filesState(session), entry.path)) setSelection(session, [entry.path]);
    menuUnder(event.target.closest('.tf-row-more'), itemMenu(session, entry));
    return;
  }
  if (event.target.closest('.tf-row-check') || event.ctrlKey || event.metaKey) {
    toggleOne(session, entry.path);
    return;
  }
  filesState(session).anchorPath = entry.path;
  setSelection(session, [entry.path]);
}

function onListContextMenu(session, event) {
  event.preventDefault();
  event.stopPropagation();
  const row = event.target.closest('.tf-row');
  const entry = row ? entryOf(session, row) : null;
  if (!entry) {
    openMenu(spaceMenu(session), event.clientX, event.clientY);
    return;
  }
  if (!isSelected(filesState(session), entry.path)) setSelection(session, [entry.path]);
  openMenu(itemMenu(session, entry), event.clientX, event.clientY);
}

function onListKeyDown(session, event) {
  const row = event.target.closest('.tf-row');
  const entry = row ? entryOf(session, row) : null;
  const ctrl = event.ctrlKey || event.metaKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  let handled = true;
  if (ctrl && key === 'a' && !entry) selectAllOrNone(session);
  else if (ctrl && key === 'v') paste(session);
  else if (!entry) handled = false;
  else if (key === ' ') toggleOne(session, entry.path);
  else if (key === 'Escape') setSelection(session, []);
  else if (key === 'Enter') openItem(session, entry);
  else if (key === 'Delete') deleteItems(session, targetsOf(session, entry));
  else if (key === 'F2') renameItem(session, entry);
  else if (ctrl && key === 'c') putInClipboard(session, targetsOf(session, entry), 'copy');
  else if (ctrl && key === 'x') putInClipboard(session, targetsOf(session, entry), 'cut');
  else handled = false;
  if (handled) {
    event.preventDefault();
    event.stopPropagation();
  }
}

function buildFrame(session) {
  const files = filesState(session);
  const context = () => contextOf(session);
  const pathInput = bindPathField(h('input', {
    type: 'text', className: 'tf-path', placeholder: '输入远程目录路径', 'aria-label': '远程目录路径', spellcheck: 'false',
  }), { current: () => currentDir(files), go: (target) => loadDirectory(session, target) });
  const chooser = fileChooser((chosen) => uploadFiles(session, chosen));
  const star = h('button', { type: 'button', className: 'icon-button tf-star', onclick: () => toggleCurrentFavorite(session) });
  const chips = h('div', { className: 'tf-chips' });
  const selectAll = h('button', { type: 'button', className: 'button compact', onclick: () => selectAllOrNone(session) }, '全选');
  const selectionCount = h('span', { className: 'tf-selection-count' });
  const selectionBar = h('div', { className: 'tf-selection', hidden: true },
    selectionCount, selectAll,
    h('button', { type: 'button', className: 'button compact', onclick: () => invertSelection(session) }, '反选'),
    toolButton('download', '下载选中项', () => downloadItems(session, targetsOf(session))),
    toolButton('trash-2', '删除选中项', () => deleteItems(session, targetsOf(session))),
    toolButton('x', '取消选择', () => setSelection(session, [])));
  const progress = h('div', { className: 'tf-progress', hidden: !files.uploadProgress, role: 'status' }, files.uploadProgress);
  const list = h('div', { className: 'tf-list', tabIndex: 0, role: 'listbox', 'aria-multiselectable': 'true', 'aria-label': '远程文件' });
  list.addEventListener('click', (event) => onListClick(session, event));
  list.addEventListener('dblclick', (event) => {
    const entry = entryOf(session, event.target.closest('.tf-row'));
    if (entry && !event.target.closest('.tf-row-check, .tf-row-more')) openItem(session, entry);
  });
  list.addEventListener('contextmenu', (event) => onListContextMenu(session, event));
  list.addEventListener('keydown', (event) => onListKeyDown(session, event));
  const count = h('span', { className: 'tf-count' });
  const sortButton = toolButton('arrow-down-up', '排序', () => menuUnder(sortButton, sortMenu(session), '排序'));
  const moreButton = toolButton('ellipsis', '更多文件操作', () => menuUnder(moreButton, spaceMenu(session)));
  const root = h('section', { className: 'tf-panel', 'data-terminal-files': true, 'aria-label': '文件' },
    h('header', { className: 'tf-head' }, h('h3', { className: 'tf-title' }, '文件'),
      toolButton('x', '关闭文件面板', () => {
        closeMenus();
        if (typeof context().closePanel === 'function') context().closePanel();
      })),
    h('div', { className: 'tf-favorites' },
      h('div', { className: 'tf-favorites-head' }, h('span', null, '远程目录收藏'), star), chips),
    h('div', { className: 'tf-location' },
      toolButton('arrow-up', '上一级', () => {
        if (files.parent) loadDirectory(session, files.parent);
      }),
      pathInput,
      toolButton('refresh-cw', '刷新', () => refresh(session))),
    h('div', { className: 'tf-toolbar' },
      toolButton('folder-plus', '新建目录', () => createItem(session, 'mkdir')),
      toolButton('file-plus', '新建文件', () => createItem(session, 'touch')),
      toolButton('upload', '上传文件', () => chooser.click()),
      toolButton('layout-grid', '切换列表或网格', () => {
        files.view = files.view === 'grid' ? 'list' : 'grid';
        drawList(session);
      }),
      sortButton, moreButton),
    progress, list,
    h('footer', { className: 'tf-foot' }, count, h('span', { className: 'tf-foot-hint' }, '双击打开 · 右键操作')),
    // Over the footer rather than above the list: a bar that pushed the rows
    // down as the first click of a double click selects would move the row
    // away from under the second click.
    selectionBar,
    chooser);
  root.addEventListener('dragover', (event) => {
    if (!event.dataTransfer || !Array.from(event.dataTransfer.types || []).includes('Files')) return;
    event.preventDefault();
    root.classList.add('is-dragover');
  });
  root.addEventListener('dragleave', (event) => {
    if (!root.contains(event.relatedTarget)) root.classList.remove('is-dragover');
  });
  root.addEventListener('drop', (event) => {
    root.classList.remove('is-dragover');
    if (!event.dataTransfer || !event.dataTransfer.files || !event.dataTransfer.files.length) return;
    event.preventDefault();
    uploadFiles(session, Array.from(event.dataTransfer.files));
  });
  return { root, list, pathInput, chooser, star, chips, selectionBar, selectionCount, selectAll, progress, count };
}

export async function render(session, context, options = {}) {
  if (!session) return false;
  const files = filesState(session);
  if (context) session.terminalFilesContext = context;
  const panel = session.sidepanel;
  if (!panel) return false;
  const view = buildFrame(session);
  setView(session, view);
  panel.replaceChildren(view.root);
  host().refreshIcons();
  drawFavorites(session);
  drawSelectionBar(session);
  if (!files.favoritesLoaded) loadFavorites(session);
  if (files.loaded) {
    drawList(session);
    return true;
  }
  if (options.load === false) {
    showListMessage(session, '正在读取目录');
    return false;
  }
  return loadDirectory(session, files.path);
}

async function openFavorite(session, favorite, context) {
  if (!session || !favorite) return false;
  if (context) session.terminalFilesContext = context;
  const ctx = contextOf(session);
  const files = filesState(session);
  const target = String(favorite.path ?? '');
  const aim = () => {
    files.rootID = String(favorite.root_id ?? '');
    files.path = target;
    files.canonical = '';
    files.loaded = false;
    files.entries = [];
    files.selected = [];
    files.anchorPath = '';
  };
  aim();
  if (typeof ctx.showPanel === 'function') ctx.showPanel();
  else session.sideKind = 'files';
  // Showing the panel may draw it and list the favourite already, or a
  // listing started before may still run; only a finished listing of the
  // favourite itself counts.
  await listingSettled(session);
  let ok = files.loaded && files.path === target;
  if (!ok) {
    aim();
    await render(session, null, { load: false });
    ok = await loadDirectory(session, target);
  }
  if (typeof ctx.fit === 'function') ctx.fit();
  if (ok && typeof ctx.navigate === 'function') ctx.navigate(files.canonical || files.path);
  return ok;
}

setFavoriteOpener(openFavorite);

export { closeMenus, openFavorite };
