// Listing a directory over SFTP and drawing the list, the favourites and the
// footer of a shell's panel.
import { h, icon } from '../../core/dom.js';
import { favoriteChip } from '../../terminal-files/favorites.js';
import { host } from '../../terminal-files/host.js';
import { workspace } from '../hub.js';
import {
  favoritesOf, isFavorite, removeFavorite, settleFavoritePath,
} from './favorites.js';
import {
  fileIcon, filesPath, isAbsolutePath, metaLine, sortFiles,
} from './rules.js';
import { entryIDOf, filesOf, viewOf } from './state.js';

export function showListMessage(shell, text) {
  const view = viewOf(shell);
  if (view) view.list.replaceChildren(h('div', { className: 'tf-list-message', 'data-list-state': true }, text));
}

function rowOf(files, file) {
  const selected = files.selectedPath === file.path;
  return h('div', {
    className: `tf-row${selected ? ' is-selected' : ''}${file.is_dir ? ' is-dir' : ''}`,
    role: 'option',
    tabIndex: 0,
    'aria-selected': selected ? 'true' : 'false',
    'data-path': String(file.path ?? ''),
    title: String(file.path ?? ''),
  },
  h('span', { className: 'tf-row-icon' }, icon(fileIcon(file))),
  h('span', { className: 'tf-row-text' },
    h('span', { className: 'tf-row-name' }, String(file.name ?? '')),
    h('span', { className: 'tf-row-meta' }, metaLine(file))),
  h('button', { type: 'button', className: 'icon-button tf-row-more', title: '更多操作', 'aria-label': '更多操作', tabIndex: -1 },
    icon('ellipsis')));
}

export function drawFooter(shell) {
  const view = viewOf(shell);
  if (!view) return;
  const files = filesOf(shell);
  view.count.textContent = files.loaded ? `${files.entries.length} 个项目` : '读取目录中';
}

export function drawSelection(shell) {
  const view = viewOf(shell);
  if (!view) return;
  const { selectedPath } = filesOf(shell);
  view.list.querySelectorAll('.tf-row').forEach((row) => {
    const on = row.getAttribute('data-path') === selectedPath;
    row.classList.toggle('is-selected', on);
    row.setAttribute('aria-selected', on ? 'true' : 'false');
  });
}

export function drawFavorites(shell) {
  const view = viewOf(shell);
  if (!view) return;
  const files = filesOf(shell);
  const entryID = entryIDOf(shell);
  const favorites = favoritesOf(entryID);
  const here = isFavorite(entryID, files.path);
  view.star.classList.toggle('is-active', here);
  view.star.setAttribute('aria-pressed', here ? 'true' : 'false');
  if (!favorites.length) {
    view.chips.replaceChildren(h('span', { className: 'tf-chip-empty' }, '尚未收藏远程目录'));
  } else {
    view.chips.replaceChildren(...favorites.map((favorite) => favoriteChip({
      name: favorite.name,
      path: favorite.path,
      current: favorite.path === files.path,
      open: () => openFavorite(shell, favorite),
      actions: [['x', '移除收藏', () => {
        removeFavorite(entryID, favorite.path);
        drawFavorites(shell);
      }]],
    })));
  }
  host().refreshIcons();
}

export function drawList(shell) {
  const view = viewOf(shell);
  if (!view) return;
  const files = filesOf(shell);
  view.pathInput.value = files.path;
  const sorted = sortFiles(files.entries);
  if (!sorted.length) view.list.replaceChildren(h('div', { className: 'tf-list-message', 'data-list-state': true }, '目录为空'));
  else view.list.replaceChildren(...sorted.map((file) => rowOf(files, file)));
  drawFooter(shell);
  drawFavorites(shell);
}

// The server's absolute form of a path: "." (the login directory) and other
// relative paths are resolved once, so that every path the panel keeps, and
// every one it builds from them (the parent, a favourite, a cd in the shell),
// means the same wherever the shell's working directory is.
async function absolutePath(shell, target) {
  const text = String(target ?? '').trim() || '.';
  if (isAbsolutePath(text)) return text;
  const answer = (await host().api(filesPath(entryIDOf(shell), 'realpath', { path: text }))) || {};
  if (!isAbsolutePath(answer.path)) throw new Error('未能解析远程目录的完整路径');
  return answer.path;
}

// Lists `target` ("." is the login directory, resolved to its absolute
// path first); a second listing while one is under way is dropped. Answers
// whether it listed.
export async function loadSftpDirectory(shell, target = '.') {
  const files = filesOf(shell);
  if (files.loading) return false;
  files.loading = true;
  // The rows leave the screen now, so no toolbar action may still act on one.
  files.selectedPath = '';
  showListMessage(shell, '正在读取目录');
  try {
    const directory = await absolutePath(shell, target);
    const answer = (await host().api(filesPath(entryIDOf(shell), 'list', { path: directory }))) || {};
    files.path = typeof answer.path === 'string' && answer.path ? answer.path : directory;
    files.entries = Array.isArray(answer.files) ? answer.files.filter((file) => file && typeof file === 'object') : [];
    files.loaded = true;
    files.selectedPath = '';
    files.loading = false;
    drawList(shell);
    return true;
  } catch (error) {
    files.loading = false;
    showListMessage(shell, host().friendlyError(error));
    const view = viewOf(shell);
    if (view) view.pathInput.value = files.path;
    return false;
  }
}

export function reload(shell) {
  return loadSftpDirectory(shell, filesOf(shell).path);
}

// Types the cd into the shell only for a directory the server confirms, by
// its absolute path: a cd the shell would refuse is reported here instead of
// being announced as done. Answers whether the cd was sent (or is pending
// until the shell is ready).
export async function enterInTerminal(shell, path) {
  if (typeof workspace.enterDirectory !== 'function' || !path) return false;
  let directory;
  try {
    directory = await absolutePath(shell, path);
    const file = await host().api(filesPath(entryIDOf(shell), 'stat', { path: directory }));
    if (!file || file.is_dir !== true) throw new Error('目标不是目录');
  } catch (error) {
    host().toast(`终端未能定位到远程目录：${host().friendlyError(error)}`, 'error');
    return false;
  }
  return workspace.enterDirectory(shell, directory) === true;
}

async function openFavorite(shell, favorite) {
  const entryID = entryIDOf(shell);
  let { path } = favorite;
  if (!isAbsolutePath(path)) {
    try {
      path = await absolutePath(shell, path);
      settleFavoritePath(entryID, favorite.path, path);
    } catch (_) {
      // The listing below fails the same way and shows why.
    }
  }
  enterInTerminal(shell, path);
  return loadSftpDirectory(shell, path);
}
