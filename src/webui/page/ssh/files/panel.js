// The SFTP panel of a shell's side panel: its frame, the selection, the keys
// and the menus.
import { h, icon } from '../../core/dom.js';
import { bindPathField, fileChooser, menuUnder, toolButton } from '../../terminal-files/controls.js';
import { host } from '../../terminal-files/host.js';
import { closeMenus, openMenu } from '../../terminal-files/menu.js';
import { workspace } from '../hub.js';
import {
  deleteFile, downloadFile, makeDirectory, openPermissionsForm, renameFile, uploadFiles,
} from './actions.js';
import { toggleFavorite } from './favorites.js';
import {
  drawFavorites, drawFooter, drawList, drawSelection, enterInTerminal, loadSftpDirectory, reload, showListMessage,
} from './listing.js';
import { parentPath } from './rules.js';
import { entryIDOf, filesOf, selectedFile, setView, viewOf } from './state.js';

function fileOfRow(shell, row) {
  const path = row ? row.getAttribute('data-path') : null;
  if (path === null) return null;
  return filesOf(shell).entries.find((file) => file.path === path) || null;
}

function select(shell, file) {
  filesOf(shell).selectedPath = file ? file.path : '';
  drawSelection(shell);
}

function openFile(shell, file) {
  if (file.is_dir) return loadSftpDirectory(shell, file.path);
  return downloadFile(shell, file);
}

function rowMenu(shell, file) {
  const items = [file.is_dir
    ? { label: '打开目录', icon: 'folder-open', run: () => openFile(shell, file) }
    : { label: '下载', icon: 'download', run: () => downloadFile(shell, file) }];
  items.push(
    { label: '重命名', icon: 'pencil', run: () => renameFile(shell, file) },
    { label: '权限与归属', icon: 'shield', run: () => openPermissionsForm(shell, file) },
  );
  if (file.is_dir) items.push({ label: '终端定位到此目录', icon: 'terminal', run: () => enterInTerminal(shell, file.path) });
  items.push({ separator: true }, { label: '删除', icon: 'trash-2', danger: true, run: () => deleteFile(shell, file) });
  return items;
}

function spaceMenu(shell) {
  return [
    { label: '新建目录', icon: 'folder-plus', run: () => makeDirectory(shell) },
    { label: '上传文件', icon: 'upload', run: () => chooseUpload(shell) },
    { label: '刷新目录', icon: 'refresh-cw', run: () => reload(shell) },
    { label: '终端定位到当前目录', icon: 'terminal', run: () => enterInTerminal(shell, filesOf(shell).path) },
  ];
}

function chooseUpload(shell) {
  const view = viewOf(shell);
  if (view) view.chooser.click();
}

// Acts on the selected item; nothing happens without one.
function withSelection(shell, action) {
  const file = selectedFile(shell);
  if (file) action(shell, file);
}

function downloadSelected(shell) {
  const file = selectedFile(shell);
  if (!file) host().toast('请先选择文件', 'error');
  else if (file.is_dir) host().toast('请选择文件进行下载', 'error');
  else downloadFile(shell, file);
}

function goUp(shell) {
  const files = filesOf(shell);
  const parent = parentPath(files.path);
  if (parent !== files.path) loadSftpDirectory(shell, parent);
}

function onListClick(shell, event) {
  const row = event.target.closest('.tf-row');
  const file = fileOfRow(shell, row);
  if (!file) return;
  select(shell, file);
  const more = event.target.closest('.tf-row-more');
  if (more) menuUnder(more, rowMenu(shell, file));
}

function onListContextMenu(shell, event) {
  event.preventDefault();
  event.stopPropagation();
  const file = fileOfRow(shell, event.target.closest('.tf-row'));
  if (!file) {
    openMenu(spaceMenu(shell), event.clientX, event.clientY);
    return;
  }
  select(shell, file);
  openMenu(rowMenu(shell, file), event.clientX, event.clientY);
}

function onListKeyDown(shell, event) {
  const row = event.target.closest('.tf-row');
  const file = row && event.target === row ? fileOfRow(shell, row) : null;
  if (!file || (event.key !== 'Enter' && event.key !== 'Delete')) return;
  event.preventDefault();
  event.stopPropagation();
  select(shell, file);
  if (event.key === 'Enter') openFile(shell, file);
  else deleteFile(shell, file);
}

function buildFrame(shell) {
  const files = filesOf(shell);
  const pathInput = bindPathField(h('input', {
    type: 'text', className: 'tf-path', placeholder: '输入远程目录路径', 'aria-label': '远程目录路径', spellcheck: 'false',
  }), { current: () => files.path, go: (target) => loadSftpDirectory(shell, target), leaveOnEscape: true });
  const chooser = fileChooser((chosen) => uploadFiles(shell, chosen));
  const star = toolButton('star', '收藏当前目录', () => {
    toggleFavorite(entryIDOf(shell), files.path);
    drawFavorites(shell);
  });
  star.classList.add('tf-star');
  const chips = h('div', { className: 'tf-chips' });
  const progress = h('div', { className: 'tf-progress', hidden: true, role: 'status' });
  const list = h('div', { className: 'tf-list', tabIndex: 0, role: 'listbox', 'aria-label': '远程文件' });
  list.addEventListener('click', (event) => onListClick(shell, event));
  list.addEventListener('dblclick', (event) => {
    const file = fileOfRow(shell, event.target.closest('.tf-row'));
    if (file && !event.target.closest('.tf-row-more')) openFile(shell, file);
  });
  list.addEventListener('contextmenu', (event) => onListContextMenu(shell, event));
  list.addEventListener('keydown', (event) => onListKeyDown(shell, event));
  const count = h('span', { className: 'tf-count' });
  const root = h('section', { className: 'tf-panel ssh-files-panel', 'data-ssh-files': true, 'aria-label': 'SFTP 文件' },
    h('div', { className: 'tf-favorites' },
      h('div', { className: 'tf-favorites-head' }, h('span', null, '远程目录收藏'),
        h('span', { className: 'ssh-files-head-tools' }, star, toolButton('x', '关闭 SFTP 面板', () => {
          closeMenus();
          if (typeof workspace.closeSidePanel === 'function') workspace.closeSidePanel(shell);
        }))),
      chips),
    h('div', { className: 'tf-location' },
      toolButton('arrow-up', '上一级', () => goUp(shell)),
      pathInput,
      toolButton('refresh-cw', '刷新目录', () => reload(shell))),
    h('div', { className: 'tf-toolbar ssh-files-toolbar' },
      toolButton('folder-plus', '新建目录', () => makeDirectory(shell)),
      toolButton('upload', '上传文件', () => chooser.click()),
      toolButton('download', '下载所选', () => downloadSelected(shell)),
      toolButton('pencil', '重命名所选', () => withSelection(shell, renameFile)),
      toolButton('shield', '修改权限与归属', () => withSelection(shell, openPermissionsForm)),
      toolButton('terminal', '终端定位到当前目录', () => enterInTerminal(shell, files.path)),
      toolButton('trash-2', '删除所选', () => withSelection(shell, deleteFile))),
    progress, list,
    h('footer', { className: 'tf-foot' }, count, h('span', { className: 'tf-foot-hint' }, '双击打开 · 右键操作')),
    chooser);
  return { root, list, pathInput, chooser, star, chips, progress, count };
}

// Draws the panel into `container`; the directory is listed the first time,
// later the kept list is drawn.
export function renderFilesPanel(shell, container) {
  if (!shell || !container) return Promise.resolve(false);
  const files = filesOf(shell);
  const view = buildFrame(shell);
  setView(shell, view);
  container.replaceChildren(view.root);
  view.pathInput.value = files.path;
  drawFavorites(shell);
  drawFooter(shell);
  if (files.loading) {
    showListMessage(shell, '正在读取目录');
    return Promise.resolve(false);
  }
  if (files.loaded) {
    drawList(shell);
    return Promise.resolve(true);
  }
  return loadSftpDirectory(shell, files.path);
}
