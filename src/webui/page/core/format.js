// Numbers, sizes, intervals, dates and remote version strings as the views
// show them.

const numberFormat = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 1 });
const groupingFormat = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 0 });

export function formatByteSize(value) {
  const bytes = Number(value);
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let size = bytes;
  let unit = 0;
  while (size >= 1024 && unit < 3) {
    size /= 1024;
    unit += 1;
  }
  const text = unit === 0 || size >= 100 ? String(Math.round(size)) : size.toFixed(1);
  return `${text} ${units[unit]}`;
}

export function formatInterval(value) {
  const seconds = Number(value);
  if (!Number.isFinite(seconds) || seconds < 0) return '--';
  if (seconds === 0) return '关闭';
  if (seconds < 60) return `${seconds} 秒`;
  if (seconds % 3600 === 0) return `${seconds / 3600} 小时`;
  if (seconds % 60 === 0) return `${seconds / 60} 分钟`;
  return `${seconds} 秒`;
}

export function formatNumber(value) {
  return numberFormat.format(Number(value));
}

export function formatCount(value) {
  const n = Number(value);
  return groupingFormat.format(Number.isFinite(n) ? n : 0);
}

export function formatDateTime(value) {
  const date = new Date(value);
  if (value === null || value === undefined || value === '' || Number.isNaN(date.getTime())) {
    return value;
  }
  return date.toLocaleDateString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit' });
}

export function formatRemoteVersion(value) {
  const text = String(value ?? '').trim();
  return /^[vV]\d/.test(text) ? text.slice(1) : text;
}

// Dot-separated numbers, an optional "-" pre-release of dot-separated
// identifiers and an optional "+" build part, which never counts.
function parseVersion(text) {
  const match = /^(\d+(?:\.\d+)*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]*)?$/.exec(formatRemoteVersion(text));
  if (!match) return null;
  return {
    numbers: match[1].split('.').map(Number),
    pre: match[2] ? match[2].split('.') : [],
  };
}

function compareVersions(a, b) {
  const length = Math.max(a.numbers.length, b.numbers.length);
  for (let i = 0; i < length; i += 1) {
    const diff = (a.numbers[i] || 0) - (b.numbers[i] || 0);
    if (diff !== 0) return diff < 0 ? -1 : 1;
  }
  if (!a.pre.length || !b.pre.length) {
    if (a.pre.length === b.pre.length) return 0;
    return a.pre.length ? -1 : 1;
  }
  const count = Math.max(a.pre.length, b.pre.length);
  for (let i = 0; i < count; i += 1) {
    const x = a.pre[i];
    const y = b.pre[i];
    if (x === undefined) return -1;
    if (y === undefined) return 1;
    const xNumeric = /^\d+$/.test(x);
    const yNumeric = /^\d+$/.test(y);
    if (xNumeric && yNumeric) {
      const diff = Number(x) - Number(y);
      if (diff !== 0) return diff < 0 ? -1 : 1;
    } else if (xNumeric !== yNumeric) {
      return xNumeric ? -1 : 1;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

export function versionFreshness(version, latest) {
  const mine = parseVersion(version);
  const newest = parseVersion(latest);
  if (!mine || !newest) return 'unknown';
  return compareVersions(mine, newest) >= 0 ? 'latest' : 'outdated';
}
