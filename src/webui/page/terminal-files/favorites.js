// Directory favourites, kept by the remote instance in its own account and
// shared with its own UI: loading, the chips, the star and their dialogs.
import { h, icon } from '../core/dom.js';
import { openForm } from './dialogs.js';
import { filesCall, host, toastError } from './host.js';
import { lastElement } from './paths.js';
import { contextOf, filesState, viewOf } from './state.js';

function sameRoot(a, b) {
  return !a || !b || String(a) === String(b);
}

export function isCurrentFavorite(files, favorite) {
  const here = files.canonical || files.path;
  return Boolean(here) && String(favorite.path ?? '') === here && sameRoot(favorite.root_id, files.rootID);
}

function currentFavoriteIndex(files) {
  return files.favorites.findIndex((favorite) => isCurrentFavorite(files, favorite));
}

function cleanList(value) {
  return Array.isArray(value) ? value.filter((item) => item && typeof item === 'object') : null;
}

export async function loadFavorites(session) {
  const files = filesState(session);
  if (files.favoritesLoading || files.favoritesLoaded) return;
  files.favoritesLoading = true;
  drawFavorites(session);
  try {
    const answer = (await filesCall(session, 'favorites')) || {};
    files.favorites = cleanList(answer.favorites) || [];
    files.favoritesLoaded = true;
  } catch (error) {
    if (session.sideKind === 'files') toastError(error);
  } finally {
    files.favoritesLoading = false;
    drawFavorites(session);
  }
}

async function saveFavorites(session, list) {
  const files = filesState(session);
  const answer = (await filesCall(session, 'favorites', { method: 'POST', body: { favorites: list } })) || {};
  files.favorites = cleanList(answer.favorites) || list;
  files.favoritesLoaded = true;
  drawFavorites(session);
}

function chipAction(iconName, label, onClick) {
  return h('button', { type: 'button', className: 'tf-chip-action', title: label, 'aria-label': label, onclick: onClick },
    icon(iconName));
}

// One favourite chip: click, Enter or Space opens it; `actions` are
// [icon, label, run] buttons inside it. The current directory's chip is
// marked and shows an open folder.
export function favoriteChip({ name, path, current, open, actions }) {
  return h('div', {
    className: `tf-chip${current ? ' is-current' : ''}`,
    role: 'button',
    tabIndex: 0,
    title: String(path ?? ''),
    onclick: (event) => {
      if (!event.target.closest('.tf-chip-action')) open();
    },
    onkeydown: (event) => {
      if ((event.key === 'Enter' || event.key === ' ') && event.target === event.currentTarget) {
        event.preventDefault();
        open();
      }
    },
  },
  icon(current ? 'folder-open' : 'folder'),
  h('span', { className: 'tf-chip-name' }, String(name ?? '')),
  actions.map(([iconName, label, run]) => chipAction(iconName, label, run)));
}

export function drawFavorites(session) {
  const view = viewOf(session);
  if (!view) return;
  const files = filesState(session);
  const current = currentFavoriteIndex(files) >= 0;
  view.star.replaceChildren(icon(current ? 'star-off' : 'star'));
  view.star.title = current ? '取消收藏当前目录' : '收藏当前目录';
  view.star.setAttribute('aria-label', view.star.title);
  view.star.disabled = files.favoriteBusy || !(files.canonical || files.path);
  if (files.favoritesLoading && !files.favoritesLoaded) {
    view.chips.replaceChildren(h('span', { className: 'tf-chip-empty' }, '读取收藏中'));
  } else if (!files.favorites.length) {
    view.chips.replaceChildren(h('span', { className: 'tf-chip-empty' }, '尚未收藏目录'));
  } else {
    view.chips.replaceChildren(...files.favorites.map((favorite) => favoriteChip({
      name: favorite.name || favorite.path || '',
      path: favorite.path,
      current: isCurrentFavorite(files, favorite),
      open: () => openFavorite(session, favorite, contextOf(session)),
      actions: [
        ['pencil', '编辑目录收藏', () => editFavorite(session, favorite)],
        ['x', '移除目录收藏', () => removeFavorite(session, favorite)],
      ],
    })));
  }
  host().refreshIcons();
}

export async function toggleCurrentFavorite(session) {
  const files = filesState(session);
  const here = files.canonical || files.path;
  if (!here || files.favoriteBusy) return;
  const index = currentFavoriteIndex(files);
  const list = index >= 0
    ? files.favorites.filter((favorite) => !isCurrentFavorite(files, favorite))
    : [...files.favorites, { root_id: files.rootID, name: lastElement(here) || here, path: here }];
  files.favoriteBusy = true;
  drawFavorites(session);
  try {
    await saveFavorites(session, list);
    host().toast(index >= 0 ? '已取消收藏当前目录' : '已收藏当前目录');
  } catch (error) {
    toastError(error);
  } finally {
    files.favoriteBusy = false;
    drawFavorites(session);
  }
}

// Edits `favorite`, or adds a new one when it is null.
export async function editFavorite(session, favorite, { path = '', title, description, submitLabel } = {}) {
  const files = filesState(session);
  const values = await openForm({
    title: title || (favorite ? '编辑目录收藏' : '新增目录收藏'),
    description: description || '收藏保存在当前 Tavix 账户，并归入远程目录收藏。',
    submitLabel: submitLabel || '保存',
    fields: [
      {
        name: 'path', label: '目录路径', required: true, placeholder: '/var/www 或 E:\\data', value: favorite ? favorite.path : path,
      },
      { name: 'name', label: '显示名称', maxLength: 80, value: favorite ? favorite.name : '' },
    ],
  });
  if (!values) return;
  const target = values.path.trim();
  if (!target) return;
  const entry = {
    root_id: favorite ? String(favorite.root_id ?? '') : files.rootID,
    name: values.name.trim() || lastElement(target) || target,
    path: target,
  };
  const list = favorite ? files.favorites.map((item) => (item === favorite ? entry : item)) : [...files.favorites, entry];
  try {
    await saveFavorites(session, list);
    host().toast(favorite ? '目录收藏已更新' : '已收藏目录');
  } catch (error) {
    toastError(error);
  }
}

export async function removeFavorite(session, favorite) {
  const files = filesState(session);
  const name = String(favorite.name || favorite.path || '');
  const ok = await host().confirmDialog('移除目录收藏', `确定移除“${name}”？`, '移除', true);
  if (!ok) return;
  try {
    await saveFavorites(session, files.favorites.filter((item) => item !== favorite));
    host().toast('已移除目录收藏');
  } catch (error) {
    toastError(error);
  }
}

// From an item's menu: a directory, or the directory that holds a file.
export function favoriteDirectory(session, dir) {
  const files = filesState(session);
  const existing = files.favorites.find((favorite) => String(favorite.path ?? '') === dir
    && sameRoot(favorite.root_id, files.rootID));
  if (existing) return editFavorite(session, existing);
  return editFavorite(session, null, {
    path: dir, title: '收藏目录', description: '收藏保存在当前 Tavix 账户。', submitLabel: '收藏',
  });
}

// Set by the panel module, which owns drawing and listing; kept as a hook so
// that the chips can open a favourite without an import cycle at load time.
let opener = null;

export function setFavoriteOpener(fn) {
  opener = fn;
}

export function openFavorite(session, favorite, context) {
  return opener ? opener(session, favorite, context) : Promise.resolve(false);
}
