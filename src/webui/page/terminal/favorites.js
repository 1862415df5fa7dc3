// Directory favourites, kept in the remote account through its file service.
import { TERMINAL_FILES, optionalMember } from '../core/host-contract.js';
import { api, friendlyError, h, host, serverPath, toast } from './host.js';
import { commandHooks } from './commands.js';

const NAME_LIMIT = 80;

function favoriteList(value) {
  return Array.isArray(value)
    ? value.filter((f) => f && typeof f === 'object' && typeof f.path === 'string' && f.path)
    : [];
}

export function favoriteLabel(favorite) {
  return String(favorite.name || favorite.path || '');
}

function rootOf(favorite) {
  return favorite && favorite.root_id !== undefined && favorite.root_id !== null ? String(favorite.root_id) : '';
}

// Loaded once per session; a failure keeps the list as it is.
export function loadFileFavorites(session) {
  const files = session.files;
  if (files.favoritesLoaded) return Promise.resolve(files.favorites);
  if (files.favoritesLoadingPromise) return files.favoritesLoadingPromise;
  files.favoritesLoading = true;
  files.favoritesLoadingPromise = (async () => {
    try {
      const data = await api(serverPath(session.id, 'files/favorites'));
      files.favorites = favoriteList(data && data.favorites);
      files.favoritesLoaded = true;
    } catch (_) {
      // Silent: the panel keeps what it shows.
    } finally {
      files.favoritesLoading = false;
      files.favoritesLoadingPromise = null;
    }
    if (session.sideKind === 'commands') commandHooks.redraw(session);
    return files.favorites;
  })();
  return files.favoritesLoadingPromise;
}

async function saveFavorites(session, list) {
  const data = await api(serverPath(session.id, 'files/favorites'), { method: 'POST', body: { favorites: list } });
  session.files.favorites = data && Array.isArray(data.favorites) ? favoriteList(data.favorites) : list;
}

function lastPart(path) {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

export async function editTerminalFavorite(session, index = -1) {
  const files = session.files;
  // The list is saved whole: one that could not be read is not overwritten.
  if (!files.favoritesLoaded) await loadFileFavorites(session);
  if (session.manualClose) return;
  if (!files.favoritesLoaded) {
    toast('未能读取收藏夹，请稍后再试。', 'error');
    return;
  }
  const existing = index >= 0 ? files.favorites[index] : null;
  const path = h('input', {
    id: 'terminal-favorite-path', type: 'text', required: true, placeholder: '例如：/var/log 或 C:\\Users\\Public',
  });
  const name = h('input', { id: 'terminal-favorite-name', type: 'text', maxlength: NAME_LIMIT });
  path.value = existing ? existing.path : String(files.canonical || '');
  name.value = existing ? String(existing.name || '') : '';
  const form = h('form', { id: 'terminal-favorite-form', className: 'modal-body terminal-favorite-form' },
    h('label', { className: 'field', for: 'terminal-favorite-path' }, h('span', { className: 'field-label' }, '目录路径'), path),
    h('label', { className: 'field', for: 'terminal-favorite-name' }, h('span', { className: 'field-label' }, '显示名称（可选）'), name));
  const save = h('button', { type: 'submit', className: 'button primary', form: 'terminal-favorite-form' }, '保存');
  const { close } = host().openModal(h('div', {
    className: 'modal modal-compact terminal-favorite-modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'terminal-favorite-title',
  },
  h('header', { className: 'modal-header' }, h('div', { className: 'modal-heading' },
    h('h2', { id: 'terminal-favorite-title', className: 'modal-title' }, existing ? '编辑目录收藏' : '新增目录收藏'),
    h('p', { className: 'modal-subtitle' }, '收藏会保存到当前 Tavix 账户。'))),
  form,
  h('footer', { className: 'modal-footer' },
    h('button', { type: 'button', className: 'button', 'data-modal-close': true }, '取消'), save)));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const target = path.value.trim();
    if (!target) return;
    const entry = {
      root_id: existing ? rootOf(existing) : String(files.rootID || ''),
      path: target,
      name: name.value.trim() || lastPart(target) || target,
    };
    const next = files.favorites.slice();
    const at = existing ? next.indexOf(existing) : -1;
    if (at >= 0) next[at] = entry;
    else next.push(entry);
    save.disabled = true;
    try {
      await saveFavorites(session, next);
      close();
      commandHooks.redraw(session);
    } catch (error) {
      toast(friendlyError(error), 'error');
    } finally {
      save.disabled = false;
    }
  });
}

export async function removeFileFavorite(session, favorite, ask = true) {
  const files = session.files;
  if (files.favoriteBusy || !favorite) return;
  files.favoriteBusy = true;
  try {
    if (ask && !(await host().confirmDialog('移除目录收藏', `确定移除“${favoriteLabel(favorite)}”？`, '移除', true))) return;
    const root = rootOf(favorite);
    const next = files.favorites.filter((f) => !(rootOf(f) === root && f.path === favorite.path));
    await saveFavorites(session, next);
    toast('已取消收藏当前目录');
    commandHooks.redraw(session);
  } catch (error) {
    toast(friendlyError(error), 'error');
  } finally {
    files.favoriteBusy = false;
  }
}

export function openFavorite(session, favorite, context) {
  const open = optionalMember(TERMINAL_FILES, 'openFavorite');
  if (open) {
    open(session, favorite, context);
    return;
  }
  // Without the files panel the terminal still changes to it.
  context.navigate(favorite.path);
}
