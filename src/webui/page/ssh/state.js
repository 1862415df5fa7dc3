// The SSH workspace's state: one object for the page, shared by the list,
// the editor and connect flows, the terminals and the file panels. Only
// this script's modules see it; the main script reaches the workspace
// through the SSH object of the host contract.
import { storageGet, storageSet } from '../core/storage.js';

export const PAGE_SIZE_STORAGE_KEY = 'tavix-ssh-page-size';
export const HIDDEN_ADDRESSES_STORAGE_KEY = 'tavix-ssh-hidden-addresses';
export const SIDEPANEL_WIDTH_STORAGE_KEY = 'tavix-ssh-sidepanel-width';
export const FILE_FAVORITES_STORAGE_KEY = 'tavix-ssh-file-favorites';

export const SIDEBAR_UPDATED_EVENT = 'tavix:ssh-sidebar-updated';
export const GLOBAL_COMMANDS_UPDATED_EVENT = 'tavix:global-commands-updated';

export const DEFAULT_ACTIVE_LIMIT = 8;
export const PAGE_SIZES = Object.freeze([10, 20, 30, 60, 100]);

export const nameCollator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });

export function readStoredPageSize() {
  const stored = storageGet(PAGE_SIZE_STORAGE_KEY);
  const number = Number(stored);
  return stored !== null && PAGE_SIZES.includes(number) && String(number) === stored.trim() ? number : 'auto';
}

// An object of the form { key: ... } from storage; anything else reads as
// empty so that a damaged value never breaks the page.
export function readStoredObject(key) {
  try {
    const value = JSON.parse(storageGet(key) || '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (_) {
    return {};
  }
}

export function writeStoredObject(key, value) {
  storageSet(key, JSON.stringify(value));
}

export const state = {
  initialized: false,
  surface: 'overview',
  entries: [],
  activeCount: 0,
  activeLimit: DEFAULT_ACTIVE_LIMIT,
  loaded: false,
  loading: null,
  restoring: null,
  filter: 'all',
  search: '',
  page: 1,
  pageSize: readStoredPageSize(),
  effectivePageSize: 10,
  hiddenAddresses: readStoredObject(HIDDEN_ADDRESSES_STORAGE_KEY),
  // entry id → open host record { id, entry, shells: Map, activeShellID }
  hosts: new Map(),
  activeHostID: '',
  dragArmedID: '',
  dragSourceID: '',
  globalCommands: { items: [], loaded: false, loading: null, revision: 0 },
  sidePanel: { width: null, dragging: null },
};

export function entryByID(id) {
  return state.entries.find((entry) => entry.id === id) || null;
}

// "/ssh/entries/<id>" plus a suffix, relative to "/api" as TavixHost.api
// expects; ids are escaped as URI components.
export function entryPath(id, suffix = '') {
  return `/ssh/entries/${encodeURIComponent(String(id))}${suffix}`;
}

export function emitSidebarUpdated() {
  window.dispatchEvent(new Event(SIDEBAR_UPDATED_EVENT));
}

export function shellCount() {
  let count = 0;
  for (const host of state.hosts.values()) count += host.shells.size;
  return count;
}
