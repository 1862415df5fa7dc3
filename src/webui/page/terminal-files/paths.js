// Remote path and name rules of the files panel: the remote may be a Linux or
// a Windows host, and the page only ever sees its paths as text.

export const PART_SIZE = 8 * 1024 * 1024;
export const MAX_FINISH_ROUNDS = 512;
export const ARCHIVE_ENDINGS = Object.freeze(['.tar.gz', '.tgz', '.zip', '.tar', '.gz']);

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico']);
const VIDEO = new Set(['mp4', 'mkv', 'mov', 'avi', 'webm']);
const AUDIO = new Set(['mp3', 'wav', 'flac', 'aac', 'ogg']);
const CODE = new Set([
  'js', 'ts', 'go', 'py', 'rs', 'java', 'c', 'cpp', 'css', 'html', 'json', 'yml', 'yaml', 'toml', 'sh', 'ps1', 'tsx',
  'jsx', 'h',
]);

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });

export function compareNames(a, b) {
  return collator.compare(String(a ?? ''), String(b ?? ''));
}

// "windows" for a drive path, a UNC path or a text naming Windows; any other
// non-empty text is a Linux host; nothing known stays "".
export function platformOf(text) {
  const value = String(text ?? '');
  if (!value) return '';
  if (/win/i.test(value) || /^[A-Za-z]:[\\/]/.test(value) || value.startsWith('\\\\')) return 'windows';
  return 'linux';
}

export function archiveEnding(name) {
  const lower = String(name ?? '').toLowerCase();
  return ARCHIVE_ENDINGS.find((ending) => lower.endsWith(ending)) || '';
}

export function isArchive(name) {
  return archiveEnding(name) !== '';
}

export function withoutArchiveEnding(name) {
  const text = String(name ?? '');
  const ending = archiveEnding(text);
  return ending ? text.slice(0, text.length - ending.length) : text;
}

// A backslash joins when the directory is written with backslashes only.
export function joinPath(dir, name) {
  const base = String(dir ?? '');
  const separator = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  const head = base.replace(/[\\/]+$/, '');
  const tail = String(name ?? '').replace(/^[\\/]+/, '');
  return `${head}${separator}${tail}`;
}

export function lastElement(path) {
  const parts = String(path ?? '').split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

// The directory that holds a path, in the path's own separators.
export function parentOf(path) {
  const text = String(path ?? '').replace(/[\\/]+$/, '');
  const at = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  if (at < 0) return '';
  if (at === 0) return text[0];
  const head = text.slice(0, at);
  return /^[A-Za-z]:$/.test(head) ? `${head}${text[at]}` : head;
}

// Extension → icon, from lists of extensions by icon.
export function iconTable(groups) {
  const table = new Map();
  for (const [iconName, extensions] of Object.entries(groups)) {
    for (const ext of extensions) table.set(ext, iconName);
  }
  return table;
}

const ICONS = iconTable({ 'file-image': IMAGE, 'file-video': VIDEO, 'file-audio': AUDIO, 'file-code': CODE });

// The icon of a file's lower-cased name ending, a plain file without one.
export function iconByExtension(name, table) {
  const lower = String(name ?? '').toLowerCase();
  const dot = lower.lastIndexOf('.');
  return (dot >= 0 && table.get(lower.slice(dot + 1))) || 'file';
}

export function iconFor(entry) {
  if (entry.is_symlink) return 'link';
  if (entry.is_dir) return 'folder';
  if (isArchive(entry.name)) return 'file-archive';
  return iconByExtension(entry.name, ICONS);
}

const UNITS = ['KB', 'MB', 'GB', 'TB', 'PB'];

// Bytes below 1024, else the unit up to PB; `precise` decimals below ten
// units and `coarse` from ten. `missing`, when given, stands for a size that
// is absent or negative; otherwise such a size counts as 0.
export function formatBytes(value, { precise = 2, coarse = 1, missing } = {}) {
  const absent = value === undefined || value === null || value === '';
  const bytes = absent ? NaN : Number(value);
  if (missing !== undefined && (!Number.isFinite(bytes) || bytes < 0)) return missing;
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Number.isFinite(bytes) ? Math.max(0, bytes) : 0} B`;
  let size = bytes / 1024;
  let unit = 0;
  while (size >= 1024 && unit < UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${size.toFixed(size >= 10 ? coarse : precise)} ${UNITS[unit]}`;
}

// "2024-05-01 10:00:00" and ISO texts; anything unreadable sorts as 0.
export function modTimeValue(text) {
  const value = Date.parse(String(text ?? '').replace(' ', 'T'));
  return Number.isFinite(value) ? value : 0;
}

// Directories first whatever the direction; then the field, the name and the
// listing order, all reversed for "desc".
export function sortEntries(entries, field, direction) {
  const sign = direction === 'desc' ? -1 : 1;
  const key = (entry) => {
    if (field === 'time') return modTimeValue(entry.mod_time);
    if (field === 'size') return Number(entry.size) || 0;
    return 0;
  };
  return entries
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => {
      if (Boolean(a.entry.is_dir) !== Boolean(b.entry.is_dir)) return a.entry.is_dir ? -1 : 1;
      const byField = key(a.entry) - key(b.entry);
      if (byField) return sign * Math.sign(byField);
      const byName = compareNames(a.entry.name, b.entry.name);
      if (byName) return sign * byName;
      return sign * (a.index - b.index);
    })
    .map(({ entry }) => entry);
}

export function partCount(size) {
  return Math.max(1, Math.ceil((Number(size) || 0) / PART_SIZE));
}

function two(n) {
  return String(n).padStart(2, '0');
}

export function defaultArchiveName(names, now = new Date()) {
  if (names.length !== 1) {
    return `归档_${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}_${two(now.getHours())}`
      + `${two(now.getMinutes())}${two(now.getSeconds())}`;
  }
  const name = String(names[0] ?? '');
  const base = withoutArchiveEnding(name);
  if (!base) return '归档';
  return isArchive(name) ? `${base}_归档` : base;
}

// The three permission digits of an item, and the set-user-id, set-group-id
// and sticky bits it already has (as the leading octal digit, 0 for none), so
// that a change of the nine permission bits never clears them by accident.
export function permissionDigits(stat) {
  const source = String(stat.perm ?? '') || String(stat.mode ?? '') || '0755';
  return source.slice(-3);
}

export function specialBits(stat) {
  const bits = Number(stat.mode_bits);
  if (Number.isInteger(bits) && bits >= 0) return (bits >> 9) & 7;
  const perm = String(stat.perm ?? '');
  if (/^0?[0-7]{4}$/.test(perm)) return Number(perm.slice(-4, -3));
  // "ugtrwxr-xr-x" style mode texts name the special bits as letters before
  // the nine permission characters.
  const mode = String(stat.mode ?? '');
  const flags = mode.length > 9 ? mode.slice(0, mode.length - 9) : '';
  return (flags.includes('u') ? 4 : 0) | (flags.includes('g') ? 2 : 0) | (flags.includes('t') ? 1 : 0);
}
