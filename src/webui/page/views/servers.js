// The server list: rows, row actions, the row context menu, drag-and-drop
// ordering and the toolbar.
import { api } from '../core/api.js';
import { openExternalURL } from '../core/desktop-host.js';
import { $, h } from '../core/dom.js';
import { friendlyError } from '../core/errors.js';
import { formatInterval, formatNumber, formatRemoteVersion, versionFreshness } from '../core/format.js';
import { replaceIcon } from '../core/icons.js';
import {
  dashboardServers, groupServers, sameFavoriteGroup, serverByID, serverState,
} from '../core/server-list.js';
import {
  normalizeExternalURL, serverAddressText, serverManagementURL, serverPath, serverUpdatePayload,
} from '../core/server-records.js';
import { setDashboardServers, state } from '../core/state.js';
import { views } from '../core/views.js';
import { createRouteStatus } from '../forms/proxy-fieldset.js';
import { setBusy } from '../ui/busy.js';
import { closeContextMenu, openContextMenu } from '../ui/context-menu.js';
import { confirmDialog } from '../ui/modal.js';
import { dragHandleCell, favoriteToggle, rowIconButton } from '../ui/row-cells.js';
import { createRowDrop } from '../ui/row-drop.js';
import { apiWithTLSTrust } from '../ui/tls-trust.js';
import { toast } from '../ui/toast.js';

// Labels of the server states; the server list view uses the same words.
const STATUS_LABELS = Object.freeze({
  online: '可用',
  offline: '离线',
  unknown: '待检测',
  auth_error: '密码错误',
  error: '配置错误',
});

const METRIC_WARN = 65;
const METRIC_HIGH = 85;
const METRIC_KEYS = ['cpu_percent', 'memory_percent', 'disk_percent'];

function actionButton(action, id, label, iconName, extraClass) {
  return rowIconButton(action, label, iconName, extraClass, { 'data-server-id': id });
}

function versionElement(server) {
  const status = server.status || {};
  const version = formatRemoteVersion(status.version);
  if (!version) return h('span', { className: 'server-version', 'data-tooltip': '尚未获取远端版本' }, '--');
  const latest = formatRemoteVersion(state.dashboard && state.dashboard.latest_version);
  const freshness = versionFreshness(version, latest);
  let tip = `远端版本 ${version}`;
  if (freshness === 'latest') tip += ' · 当前为最新版';
  else if (freshness === 'outdated') tip += ` · 有新版本可用（最新 ${latest}）`;
  else tip += ' · 暂未获取最新版本信息';
  return h('span', { className: `server-version is-${freshness}`, 'data-tooltip': tip }, version);
}

function metricCell(status, key) {
  const raw = status[key];
  const value = raw === null || raw === undefined || raw === '' ? NaN : Number(raw);
  if (!Number.isFinite(value)) return h('td', { className: 'col-metric' }, '--');
  const clamped = Math.min(100, Math.max(0, value));
  let level = '';
  if (clamped >= METRIC_HIGH) level = ' high';
  else if (clamped >= METRIC_WARN) level = ' warn';
  const fill = h('span', { className: `metric-fill${level}` });
  fill.style.width = `${clamped}%`;
  let tip = null;
  if (status.metrics_cached) {
    tip = '资源指标来自上次采集';
    // The zero time (year 1) stands for "never observed".
    const observed = Date.parse(status.metrics_observed_at || '');
    if (Number.isFinite(observed) && observed > 0) {
      tip += ` · ${new Date(observed).toLocaleString('zh-CN', { hour12: false })}`;
    }
  }
  return h('td', { className: 'col-metric' }, h('div', {
    className: `metric${status.metrics_cached ? ' is-cached' : ''}`,
    'data-tooltip': tip,
  },
  h('span', { className: 'metric-value' }, clamped > 0 && clamped < 0.1 ? '<0.1%' : `${formatNumber(clamped)}%`),
  h('span', { className: 'metric-bar' }, fill)));
}

function pingElement(status) {
  const pingMs = Number(status.ping_ms);
  const latency = status.latency_ms === null || status.latency_ms === undefined ? NaN : Number(status.latency_ms);
  if (pingMs > 0) return h('div', { className: 'ping-value' }, `${pingMs} ms`);
  if (Number.isFinite(latency) && latency >= 0) {
    return h('div', { className: 'ping-value is-fallback', 'data-tooltip': 'Ping 不可用，暂显示 HTTP 往返延时' }, `${latency} ms`);
  }
  return h('div', { className: 'ping-value' }, '--');
}

export function createServerRow(server) {
  const id = String(server.id ?? '');
  const name = String(server.name ?? '');
  const status = server.status || {};
  const favorite = Boolean(server.favorite);
  const starLabel = favorite ? '取消收藏' : '加入收藏';
  const stateWord = serverState(server) || 'unknown';
  const known = Object.prototype.hasOwnProperty.call(STATUS_LABELS, stateWord);
  const message = status.message ? String(status.message) : null;
  const address = serverAddressText(server);

  return h('tr', {
    className: `server-row${favorite ? ' is-favorite' : ''}${server.active ? ' is-active' : ''}`,
    'data-server-id': id,
    'data-favorite': favorite ? 'true' : 'false',
    title: message,
  },
  // The handle itself is what a drag starts from.
  dragHandleCell(name, 'button', { type: 'button', draggable: true }),
  h('td', { className: 'col-name' },
    h('div', { className: 'server-title' },
      favoriteToggle(favorite, starLabel, { 'data-server-id': id }),
      // Narrow windows cut the name; the tooltip tells alike rows apart.
      h('span', { className: 'server-name', title: name }, name),
      versionElement(server)),
    h('div', {
      className: `server-address${server.address_hidden ? ' is-masked' : ''}`,
      title: address,
    }, address)),
  h('td', { className: 'col-status' }, h('span', {
    className: `status-pill is-${known ? stateWord : 'warning'}`,
    title: message,
  }, known ? STATUS_LABELS[stateWord] : stateWord)),
  h('td', { className: 'col-ping' }, pingElement(status), createRouteStatus(server)),
  METRIC_KEYS.map((key) => metricCell(status, key)),
  h('td', { className: 'col-interval' }, h('span', {
    'data-tooltip': server.background_metrics ? '已启用后台信息检测' : '自动检测已关闭；可手动刷新',
  }, formatInterval(server.check_interval_seconds))),
  h('td', { className: 'col-actions' }, h('div', { className: 'row-actions' },
    actionButton('toggle-address', id, server.address_hidden ? '显示地址' : '隐藏地址', server.address_hidden ? 'eye' : 'eye-off'),
    h('button', {
      type: 'button',
      className: `button compact${server.active ? ' is-connected' : ' primary'}`,
      'data-action': 'connect',
      'data-server-id': id,
    }, server.active ? '切换到此连接' : '连接'),
    actionButton('terminal', id, '打开终端', 'square-terminal'),
    actionButton('refresh', id, '清除旧资料并刷新全部资料', 'refresh-cw'),
    actionButton('edit', id, '编辑 Tavix', 'pencil'),
    actionButton('delete', id, '删除 Tavix', 'trash-2', 'is-danger'))));
}

function rowActionButton(id, action) {
  const row = Array.from(document.querySelectorAll('#server-table-body tr[data-server-id]'))
    .find((el) => el.getAttribute('data-server-id') === id);
  return row ? row.querySelector(`[data-action="${action}"]`) : null;
}

export function handleTableAction(action, id, button) {
  const server = serverByID(id);
  if (!server) return;
  switch (action) {
    case 'toggle-address':
      updateServer(server, { address_hidden: !server.address_hidden });
      break;
    case 'favorite':
      updateServer(server, { favorite: !server.favorite }, '已更新收藏状态。');
      break;
    case 'connect':
      views.connectServer(server, 'desktop');
      break;
    case 'terminal':
      views.connectServer(server, 'terminal');
      break;
    case 'open-browser':
      openServerInBrowser(server);
      break;
    case 'edit':
      views.openServerModal(server);
      break;
    case 'clone':
      views.openServerModal(server, { clone: true });
      break;
    case 'delete':
      deleteServer(server);
      break;
    case 'refresh':
      refreshServer(server, button || rowActionButton(id, 'refresh'));
      break;
    default:
      break;
  }
}

function putServerUpdate(server, changes) {
  return apiWithTLSTrust(serverPath(server.id), { method: 'PUT', body: serverUpdatePayload(server, changes) });
}

async function updateServer(server, changes, successText) {
  try {
    await putServerUpdate(server, changes);
    if (successText) toast(successText);
    views.loadDashboard({ silent: true });
    return true;
  } catch (error) {
    toast(friendlyError(error), 'error');
    return false;
  }
}

async function deleteServer(server) {
  const name = String(server.name ?? '');
  const confirmed = await confirmDialog(
    '删除 Tavix',
    `确定要删除“${name}”吗？已保存凭据也会从本机加密凭据库中一并移除。`,
    '删除',
    true,
  );
  if (!confirmed) return;
  try {
    await api(serverPath(server.id), { method: 'DELETE' });
  } catch (error) {
    toast(friendlyError(error), 'error');
    return;
  }
  if (state.sessions.has(server.id)) views.removeSessionLocal(server.id);
  toast(`已删除“${name}”。`);
  views.loadDashboard();
}

async function refreshServer(server, button) {
  const name = String(server.name ?? '');
  setBusy(button, true, '');
  try {
    const status = (await api(serverPath(server.id, 'refresh'), { method: 'POST' })) || {};
    if (status.state !== 'online') {
      toast(status.message || `未能刷新「${name}」。`, 'error');
    } else if (status.authenticated) {
      toast(`已清除旧资料并重新获取「${name}」的连接、CPU、内存及硬盘信息。`);
    } else {
      toast(`已清除旧资料并重新连接「${name}」；${status.message || '未能读取系统资料。'}`, 'error');
    }
  } catch (error) {
    toast(friendlyError(error), 'error');
  } finally {
    setBusy(button, false);
    views.loadDashboard({ silent: true });
  }
}

export function openServerContextMenu(server, event) {
  openContextMenu([
    { action: 'connect', label: '连接', icon: 'monitor' },
    { action: 'terminal', label: '终端', icon: 'square-terminal' },
    { action: 'open-browser', label: '从浏览器打开', icon: 'external-link' },
    { action: 'edit', label: '编辑', icon: 'pencil' },
    { action: 'clone', label: '新建克隆', icon: 'copy' },
    { action: 'refresh', label: '刷新', icon: 'refresh-cw' },
    {
      action: 'toggle-address',
      label: server.address_hidden ? '显示地址' : '隐藏地址',
      icon: server.address_hidden ? 'eye' : 'eye-off',
    },
    { separator: true },
    { action: 'delete', label: '删除', icon: 'trash-2', danger: true },
  ], event, { kind: 'server', id: server.id, onSelect: handleTableAction });
}

export function onServerRowDoubleClick(event) {
  const target = event.target;
  if (target.closest('button, a, input, select, textarea, [contenteditable="true"]')) return;
  const row = target.closest('tr[data-server-id]');
  const server = row ? serverByID(row.getAttribute('data-server-id')) : null;
  if (server) views.connectServer(server, 'desktop');
}

// Drag-and-drop ordering: only the handle starts a drag, and a server moves
// only within its own favourite group.
let draggingServerId = '';

// The server being dragged, '' when none: the list is not reloaded under it.
export function draggingServerID() {
  return draggingServerId;
}

const serverDrop = createRowDrop({
  bodyID: 'server-table-body',
  idAttribute: 'data-server-id',
  draggedID: () => draggingServerId,
  accepts: (draggedID, targetID) => sameFavoriteGroup(serverByID(draggedID), serverByID(targetID)),
});

function finishServerDrag() {
  const body = $('server-table-body');
  body.classList.remove('is-dragging');
  body.querySelectorAll('tr.is-dragging').forEach((row) => row.classList.remove('is-dragging'));
  serverDrop.clearMarks(null);
  draggingServerId = '';
}

export function bindServerDrag() {
  const body = $('server-table-body');
  body.addEventListener('dragstart', (event) => {
    const handle = event.target.closest && event.target.closest('.drag-handle');
    const row = handle && handle.closest('tr[data-server-id]');
    if (!row) {
      event.preventDefault();
      return;
    }
    closeContextMenu();
    draggingServerId = row.getAttribute('data-server-id');
    row.classList.add('is-dragging');
    body.classList.add('is-dragging');
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
      try {
        event.dataTransfer.setData('text/plain', draggingServerId);
        event.dataTransfer.setDragImage(row, 24, 24);
      } catch (_) {
        // The drag still works without a custom image.
      }
    }
  });
  body.addEventListener('dragover', serverDrop.onDragOver);
  body.addEventListener('drop', (event) => {
    const draggedId = draggingServerId;
    const place = serverDrop.dropPlace(event);
    finishServerDrag();
    if (place) reorderServers(draggedId, place.targetID, place.after);
  });
  body.addEventListener('dragend', finishServerDrag);
  $('server-table-scroll').addEventListener('dragleave', (event) => {
    if (!event.relatedTarget || !$('server-table-body').contains(event.relatedTarget)) serverDrop.clearMarks(null);
  });
}

async function reorderServers(draggedId, targetId, after) {
  if (!state.dashboard) return;
  const previous = dashboardServers().slice();
  const dragged = previous.find((server) => server.id === draggedId);
  if (!dragged) return;
  const list = previous.filter((server) => server.id !== draggedId);
  let index = list.findIndex((server) => server.id === targetId);
  if (index < 0) return;
  if (after) index += 1;
  list.splice(index, 0, dragged);
  const ordered = groupServers(list);
  setDashboardServers(ordered);
  views.renderDashboard();
  try {
    await api('/servers/order', { method: 'PUT', body: { server_ids: ordered.map((server) => server.id) } });
  } catch (error) {
    setDashboardServers(previous);
    views.renderDashboard();
    toast(friendlyError(error), 'error');
    views.loadDashboard({ silent: true });
  }
}

export function updateAddressVisibilityButton() {
  const button = $('address-visibility-button');
  if (!button) return;
  const servers = dashboardServers();
  const allHidden = servers.length > 0 && servers.every((server) => server.address_hidden);
  const label = allHidden ? '显示全部地址' : '隐藏全部地址';
  if (!button.classList.contains('is-busy')) {
    button.disabled = servers.length === 0;
    replaceIcon(button, allHidden ? 'eye' : 'eye-off');
  }
  button.setAttribute('aria-pressed', allHidden ? 'true' : 'false');
  button.classList.toggle('is-on', allHidden);
  button.setAttribute('aria-label', label);
  button.setAttribute('data-tooltip', label);
}

export async function refreshAllServers() {
  if (!state.unlocked) return;
  const button = $('refresh-button');
  setBusy(button, true, '刷新中');
  try {
    await api('/servers/refresh-all', { method: 'POST' });
  } catch (error) {
    toast(friendlyError(error), 'error');
  } finally {
    setBusy(button, false);
  }
  await views.loadDashboard({ silent: true });
}

export async function toggleAllAddressVisibility() {
  const servers = dashboardServers();
  if (!servers.length) return;
  const hide = servers.some((server) => !server.address_hidden);
  const button = $('address-visibility-button');
  setBusy(button, true, '');
  try {
    // One after another: each update may stop for a certificate question.
    for (const server of servers) {
      if (Boolean(server.address_hidden) === hide) continue;
      await putServerUpdate(server, { address_hidden: hide });
    }
    toast(hide ? '已隐藏全部 Tavix 地址。' : '已显示全部 Tavix 地址。');
  } catch (error) {
    toast(friendlyError(error), 'error');
  } finally {
    setBusy(button, false);
    updateAddressVisibilityButton();
    views.loadDashboard({ silent: true });
  }
}

// A session URL lets its holder in once: the frame used the one it was
// given, so the browser gets a fresh one from the launcher's live session.
async function freshSessionURL(session) {
  try {
    const reply = await api(serverPath(session.id, 'connect'), { method: 'POST', body: {} });
    return normalizeExternalURL(reply && reply.url);
  } catch (_) {
    return '';
  }
}

export async function openServerInBrowser(server) {
  if (!server) return;
  let url = '';
  const session = state.sessions.get(server.id);
  if (session && session.connected && !session.pending && !session.failed) url = await freshSessionURL(session);
  if (!url) url = serverManagementURL(server);
  if (!url && server.tavix_id) {
    try {
      const reply = await api(serverPath(server.id, 'management-url'), { method: 'POST' });
      url = normalizeExternalURL(reply && reply.url);
    } catch (error) {
      toast(error && error.code === 'resolve_failed'
        ? '无法解析 Tavix ID 管理入口，请检查该 ID 是否在线，以及当前网络连接。'
        : friendlyError(error), 'error');
      return;
    }
  }
  if (!url) {
    toast('该 Tavix 尚未解析出可用的管理入口地址。', 'error');
    return;
  }
  if (!openExternalURL(url)) toast('无法调用系统默认浏览器。', 'error');
}
