// What the SSH list shows, worked out without a page: which entries a filter
// and a search leave, the page buttons, the automatic page size and the
// texts of the live figures. Tested on their own.
import { formatByteSize } from '../../core/format.js';
import { clampPage, groupServers, pageCount } from '../../core/server-list.js';

export { clampPage, pageCount };

export const FILTERS = Object.freeze(['all', 'favorite', 'active']);
export const DEFAULT_ROW_HEIGHT = 70;
const METRIC_WARN = 65;
const METRIC_HIGH = 85;
const FALLBACK_AREA_MIN = 120;
const FALLBACK_AREA_MARGIN = 290;

// Favourites first, otherwise in list order.
export const favoritesFirst = groupServers;

// openIDs: the ids of hosts open in the page; they count as connected even
// before the next list answer says so.
export function isConnected(entry, openIDs) {
  return Boolean(entry.active) || openIDs.has(entry.id);
}

export function filterEntries(entries, filter, search, openIDs = new Set()) {
  let list = entries;
  if (filter === 'favorite') list = list.filter((entry) => entry.favorite);
  else if (filter === 'active') list = list.filter((entry) => isConnected(entry, openIDs));
  if (search) {
    list = list.filter((entry) => [entry.name, entry.host, entry.username, entry.port]
      .some((value) => String(value ?? '').toLowerCase().includes(search)));
  }
  return favoritesFirst(list);
}

export function entryCounts(entries, openIDs = new Set()) {
  return {
    all: entries.length,
    favorites: entries.filter((entry) => entry.favorite).length,
    online: entries.filter((entry) => isConnected(entry, openIDs)).length,
  };
}

// The page buttons between "previous" and "next": every page up to five,
// else the first, the last and the current one with its neighbours, with
// '…' where numbers are not adjacent.
export function pageItems(current, pages) {
  if (pages <= 5) return Array.from({ length: pages }, (_, i) => i + 1);
  const wanted = new Set([1, pages, current - 1, current, current + 1]);
  const numbers = Array.from(wanted).filter((n) => n >= 1 && n <= pages).sort((a, b) => a - b);
  const items = [];
  numbers.forEach((n, i) => {
    if (i > 0 && n - numbers[i - 1] > 1) items.push('…');
    items.push(n);
  });
  return items;
}

// Rows that fit in the scrolling area. An area not laid out yet (height 0)
// is guessed from the window.
export function autoPageSize(areaHeight, rowHeight, windowHeight) {
  const height = areaHeight > 0 ? Math.max(1, areaHeight) : Math.max(FALLBACK_AREA_MIN, windowHeight - FALLBACK_AREA_MARGIN);
  const row = rowHeight > 0 ? rowHeight : DEFAULT_ROW_HEIGHT;
  return Math.max(1, Math.floor(height / row));
}

function numberOrNaN(value) {
  return value === null || value === undefined || value === '' ? NaN : Number(value);
}

// used ÷ total as a percentage, clamped to 0..100; NaN when unknown.
export function usagePercent(used, total) {
  const u = numberOrNaN(used);
  const t = numberOrNaN(total);
  if (!Number.isFinite(u) || !Number.isFinite(t) || t <= 0) return NaN;
  return Math.min(100, Math.max(0, (u / t) * 100));
}

// { text, level } of a percentage; text '--' and no level when the value is
// missing or outside 0..100.
export function formatPercent(value) {
  const n = numberOrNaN(value);
  if (!Number.isFinite(n) || n < 0 || n > 100) return { text: '--', level: null };
  let text;
  if (n > 0 && n < 0.1) text = '<0.1%';
  else if (n >= 10) text = `${Math.round(n)}%`;
  else text = `${n.toFixed(1)}%`;
  let level = '';
  if (n >= METRIC_HIGH) level = 'high';
  else if (n >= METRIC_WARN) level = 'warn';
  return { text, level };
}

export function collectedText(system) {
  const time = Date.parse((system && system.collected_at) || '');
  // The zero time (year 1) stands for "never collected".
  if (!Number.isFinite(time) || time <= 0) return '';
  return `采集时间 ${new Date(time).toLocaleString('zh-CN', { hour12: false })}`;
}

// The ping cell: the ICMP round trip when there is one, else the SSH
// connection latency once the entry has been reached at all.
export function pingCell(entry) {
  const pingMs = Number(entry.ping_ms);
  if (pingMs > 0) return { text: `${pingMs} ms`, fallback: false, title: entry.ping_error || 'SSH 端口 TCP 往返时间' };
  const status = entry.status && typeof entry.status === 'object' ? entry.status : {};
  const latency = numberOrNaN(status.latency_ms);
  const known = typeof status.state === 'string' && status.state !== '' && status.state !== 'unknown';
  if (Number.isFinite(latency) && latency >= 0 && (latency > 0 || known)) {
    return { text: `${latency} ms`, fallback: true, title: 'Ping 不可用，暂显示 SSH 连接延迟' };
  }
  return { text: '--', fallback: false, title: entry.ping_error || 'SSH 端口 TCP 往返时间' };
}

function systemOf(entry) {
  return entry.system && typeof entry.system === 'object' ? entry.system : null;
}

function titleOf(parts) {
  return parts.filter(Boolean).join('\n');
}

export function systemCell(entry) {
  const system = systemOf(entry);
  const osName = system && system.os_name ? String(system.os_name) : '';
  const arch = system && system.architecture ? String(system.architecture) : '';
  const error = system && system.error ? String(system.error) : '';
  let name = osName;
  if (!name) name = error ? '不可用' : '待采集';
  return { name, arch, title: titleOf([osName, arch, collectedText(system), error]) };
}

// The CPU, memory and disk cells: { text, level, percent, title }.
export function metricCells(entry) {
  const system = systemOf(entry) || {};
  const collected = collectedText(system);
  const error = system.error ? String(system.error) : '';
  const cores = Number(system.cpu_cores) > 0 ? `${Number(system.cpu_cores)} 核` : '';
  const cell = (value, detail) => {
    const shown = formatPercent(value);
    return { ...shown, percent: shown.level === null ? 0 : Number(value), title: titleOf([detail, collected, error]) };
  };
  const usage = (used, total) => (numberOrNaN(total) > 0
    ? `已用 ${formatByteSize(used)} / 共 ${formatByteSize(total)}` : '');
  return {
    cpu: cell(system.cpu_percent, titleOf([system.cpu_model ? String(system.cpu_model) : '', cores]).replace('\n', ' · ')),
    memory: cell(usagePercent(system.memory_used, system.memory_total), usage(system.memory_used, system.memory_total)),
    disk: cell(usagePercent(system.disk_used, system.disk_total), usage(system.disk_used, system.disk_total)),
  };
}

export function addressText(entry, masked) {
  return masked ? '****' : `${entry.host ?? ''}:${entry.port ?? ''}`;
}

// The order after dropping `draggedID` before or after `targetID`, or null
// when the two rows are in different groups (favourites and the rest).
export function reorderedEntries(entries, draggedID, targetID, after) {
  const dragged = entries.find((entry) => entry.id === draggedID);
  const target = entries.find((entry) => entry.id === targetID);
  if (!dragged || !target || dragged === target || Boolean(dragged.favorite) !== Boolean(target.favorite)) return null;
  const list = entries.filter((entry) => entry !== dragged);
  const index = list.indexOf(target) + (after ? 1 : 0);
  list.splice(index, 0, dragged);
  return favoritesFirst(list);
}
