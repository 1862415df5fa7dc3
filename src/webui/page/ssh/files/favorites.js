// Directory favourites of each SSH entry, kept in the page's storage and
// shared by all shells of the entry.
import { FILE_FAVORITES_STORAGE_KEY, readStoredObject, writeStoredObject } from '../state.js';
import { displayName } from './rules.js';

function cleanList(value) {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item) => item && typeof item === 'object' && typeof item.path === 'string' && item.path !== '')
    .map((item) => ({ path: item.path, name: typeof item.name === 'string' && item.name ? item.name : displayName(item.path) }));
}

export function favoritesOf(entryID) {
  return cleanList(readStoredObject(FILE_FAVORITES_STORAGE_KEY)[String(entryID)]);
}

function store(entryID, list) {
  const all = readStoredObject(FILE_FAVORITES_STORAGE_KEY);
  if (list.length) all[String(entryID)] = list;
  else delete all[String(entryID)];
  writeStoredObject(FILE_FAVORITES_STORAGE_KEY, all);
}

export function isFavorite(entryID, path) {
  return favoritesOf(entryID).some((favorite) => favorite.path === path);
}

// Adds the directory, or drops it when it is already a favourite; answers
// whether it is one afterwards.
export function toggleFavorite(entryID, path) {
  const list = favoritesOf(entryID);
  const kept = list.filter((favorite) => favorite.path !== path);
  const adding = kept.length === list.length;
  store(entryID, adding ? [...list, { path, name: displayName(path) }] : kept);
  return adding;
}

export function removeFavorite(entryID, path) {
  store(entryID, favoritesOf(entryID).filter((favorite) => favorite.path !== path));
}

// A favourite kept under a relative path (one made before the panel knew
// its starting folder) takes the absolute path the server resolved it to,
// so the shell finds it wherever its working directory is. A name that was
// only the old path's last element follows the new path.
export function settleFavoritePath(entryID, path, absolute) {
  if (!absolute || path === absolute) return;
  const list = favoritesOf(entryID);
  if (!list.some((favorite) => favorite.path === path)) return;
  const known = list.some((favorite) => favorite.path === absolute);
  const next = [];
  for (const favorite of list) {
    if (favorite.path !== path) next.push(favorite);
    else if (!known) {
      const name = favorite.name === displayName(path) ? displayName(absolute) : favorite.name;
      next.push({ path: absolute, name });
    }
  }
  store(entryID, next);
}
