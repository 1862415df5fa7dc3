// Loading the SSH list, bringing back hosts that stayed connected, and the
// changes made from the list: favourites, masks, order and deletion.
import { HOST, peer } from '../../core/host-contract.js';
import { api, friendlyError, host, toast, updateSessionUI } from '../../terminal/host.js';
import { workspace } from '../hub.js';
import {
  DEFAULT_ACTIVE_LIMIT, HIDDEN_ADDRESSES_STORAGE_KEY, emitSidebarUpdated, entryByID, entryPath, state, writeStoredObject,
} from '../state.js';
import { favoritesFirst, reorderedEntries } from './model.js';
import { renderList } from './view.js';

const HOST_CLOSED_TEXT = '主机连接已关闭';

function setBusy(button, busy, label) {
  const services = peer(HOST);
  if (button && services) services.setBusy(button, busy, label);
}

function redrawAll() {
  emitSidebarUpdated();
  renderList();
  if (workspace.renderTerminalNav) workspace.renderTerminalNav();
  updateSessionUI();
}

// Open hosts follow the fresh list: their entry is replaced, and a host the
// launcher no longer holds has its shells marked closed.
function syncOpenHosts() {
  const reported = state.entries.filter((entry) => entry.active).length;
  for (const [id, open] of state.hosts) {
    const fresh = entryByID(id);
    if (fresh) open.entry = fresh;
    if ((!fresh || !fresh.active) && workspace.markHostShellsDisconnected) {
      workspace.markHostShellsDisconnected(id, HOST_CLOSED_TEXT);
    }
  }
  if (state.hosts.size > 0) state.activeCount = Math.max(reported, state.hosts.size);
}

async function requestList(options) {
  const button = options.button || null;
  setBusy(button, true, '刷新中');
  try {
    const data = await api(`/ssh/entries${options.manual || options.refresh ? '?refresh=1' : ''}`);
    const answer = data && typeof data === 'object' ? data : {};
    state.entries = Array.isArray(answer.entries) ? answer.entries : [];
    state.activeCount = Number(answer.active_count) || 0;
    const limit = Number(answer.active_limit);
    state.activeLimit = Number.isFinite(limit) && limit > 0 ? limit : DEFAULT_ACTIVE_LIMIT;
    state.loaded = true;
    syncOpenHosts();
    redrawAll();
    if (options.showRestored) {
      await restoreConnectedHosts();
      renderList();
      if (!options.refresh && !options.manual && state.entries.length > 0) {
        window.setTimeout(() => loadEntries({ refresh: true, background: true }), 0);
      }
    }
    if (options.manual) toast('SSH 条目已刷新');
  } catch (error) {
    if (!options.background) toast(friendlyError(error), 'error');
  } finally {
    setBusy(button, false);
  }
}

// options: manual, button, showRestored, refresh, background.
export async function loadEntries(options = {}) {
  if (state.loading) {
    await state.loading;
    if (options.manual) return loadEntries({ ...options, refresh: true });
    if (options.showRestored) {
      await restoreConnectedHosts();
      renderList();
    }
    return undefined;
  }
  const run = requestList(options);
  state.loading = run;
  try {
    await run;
  } finally {
    if (state.loading === run) state.loading = null;
  }
  return undefined;
}

// Hosts the launcher keeps connected while the page was reloaded get their
// terminal back, one after the other, without taking the user anywhere. A
// host the user connects while its restore is under way already has its
// shell when the restore's answer comes: no second one is opened then.
export function restoreConnectedHosts() {
  if (state.restoring) return state.restoring;
  const run = (async () => {
    for (const entry of state.entries.slice()) {
      if (!entry.active || state.hosts.has(entry.id) || !workspace.connectEntry) continue;
      try {
        await workspace.connectEntry(entry, { restore: true });
      } catch (_) {
        // A restore stays silent; the row still shows what the launcher said.
      }
    }
  })();
  state.restoring = run;
  return run.finally(() => {
    if (state.restoring === run) state.restoring = null;
  });
}

export function toggleAddress(entry) {
  if (state.hiddenAddresses[entry.id]) delete state.hiddenAddresses[entry.id];
  else state.hiddenAddresses[entry.id] = true;
  writeStoredObject(HIDDEN_ADDRESSES_STORAGE_KEY, state.hiddenAddresses);
  renderList();
}

export function toggleAllAddresses() {
  const all = state.entries.length > 0 && state.entries.every((entry) => state.hiddenAddresses[entry.id]);
  if (all) state.hiddenAddresses = {};
  else state.entries.forEach((entry) => { state.hiddenAddresses[entry.id] = true; });
  writeStoredObject(HIDDEN_ADDRESSES_STORAGE_KEY, state.hiddenAddresses);
  renderList();
}

function replaceEntry(id, merged) {
  state.entries = state.entries.map((entry) => (entry.id === id ? merged : entry));
  const open = state.hosts.get(id);
  if (open) open.entry = merged;
}

export async function toggleFavorite(entry) {
  const favorite = !entry.favorite;
  try {
    const answer = await api(entryPath(entry.id), { method: 'PUT', body: { favorite } });
    const current = entryByID(entry.id) || entry;
    replaceEntry(entry.id, { ...current, ...(answer && typeof answer === 'object' ? answer : {}), favorite });
    state.entries = favoritesFirst(state.entries);
    renderList();
    toast(favorite ? '已收藏并置顶' : '已取消收藏');
  } catch (error) {
    toast(friendlyError(error), 'error');
  }
}

export async function deleteEntry(entry) {
  const name = String(entry.name ?? '');
  const confirmed = await host().confirmDialog(
    '删除 SSH 条目',
    `确定删除“${name}”吗？正在运行的 SSH 主机也会断开。`,
    '删除',
    true,
  );
  if (!confirmed) return;
  if (state.hosts.has(entry.id) && workspace.disconnectHost) {
    await workspace.disconnectHost(entry.id, { silent: true, confirm: false });
  }
  try {
    await api(entryPath(entry.id), { method: 'DELETE' });
  } catch (error) {
    toast(friendlyError(error), 'error');
    return;
  }
  state.entries = state.entries.filter((one) => one.id !== entry.id);
  state.hosts.delete(entry.id);
  if (state.hiddenAddresses[entry.id]) {
    delete state.hiddenAddresses[entry.id];
    writeStoredObject(HIDDEN_ADDRESSES_STORAGE_KEY, state.hiddenAddresses);
  }
  redrawAll();
  toast('SSH 条目已删除');
}

export async function reorderEntries(draggedID, targetID, after) {
  const ordered = reorderedEntries(state.entries, draggedID, targetID, after);
  if (!ordered) return;
  state.entries = ordered;
  renderList();
  try {
    await api('/ssh/entries/order', { method: 'PUT', body: { entry_ids: ordered.map((entry) => entry.id) } });
    toast('SSH 条目顺序已保存');
  } catch (error) {
    toast(friendlyError(error), 'error');
    loadEntries({ background: true });
  }
}
