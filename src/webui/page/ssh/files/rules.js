// The SFTP panel's rules that need no page: parent directories, sizes, icons,
// the meta line, the list order and the request addresses.
import { formatBytes, iconByExtension, iconTable, lastElement } from '../../terminal-files/paths.js';
import { entryPath, nameCollator } from '../state.js';

const ICONS = iconTable({
  'file-image': ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico'],
  'file-video': ['mp4', 'mkv', 'mov', 'avi', 'webm'],
  'file-audio': ['mp3', 'wav', 'flac', 'aac', 'ogg'],
  'file-archive': ['zip', 'tar', 'gz', 'tgz', '7z', 'rar'],
  'file-code': ['js', 'ts', 'go', 'py', 'rs', 'java', 'c', 'cpp', 'css', 'html', 'json', 'yml', 'yaml', 'toml', 'sh', 'ps1'],
});

export function fileIcon(file) {
  return file.is_dir ? 'folder' : iconByExtension(file.name, ICONS);
}

// Backslashes count as slashes; "." stands for the login directory, whose
// parent the page cannot name.
export function parentPath(path) {
  const text = String(path ?? '').replace(/\\/g, '/').replace(/\/+$/, '');
  if (text === '' || text === '.') return String(path ?? '').startsWith('/') || String(path ?? '').startsWith('\\') ? '/' : '.';
  const at = text.lastIndexOf('/');
  if (at < 0) return '.';
  if (at === 0) return '/';
  return text.slice(0, at);
}

// What the server answers for a resolved path: rooted at "/" (a Windows
// server writes drives as "/C:/…").
export function isAbsolutePath(path) {
  return typeof path === 'string' && path.startsWith('/');
}

export function formatSize(size) {
  return formatBytes(size, { precise: 1, coarse: 0, missing: '-' });
}

function idText(value) {
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '-';
}

export function metaLine(file) {
  if (file.is_dir) return `${file.mode || '目录'} · ${idText(file.uid)}:${idText(file.gid)}`;
  return `${formatSize(file.size)} · ${file.mode || '-'}`;
}

// Directories first, then names in the page's collation.
export function sortFiles(files) {
  return files.slice().sort((a, b) => {
    if (Boolean(a.is_dir) !== Boolean(b.is_dir)) return a.is_dir ? -1 : 1;
    return nameCollator.compare(String(a.name ?? ''), String(b.name ?? ''));
  });
}

export function displayName(path) {
  return lastElement(path) || String(path ?? '');
}

function query(params) {
  return new URLSearchParams(params).toString();
}

// Relative to "/api", as the page's API helper takes them.
export function filesPath(entryID, operation, params) {
  const base = entryPath(entryID, `/files/${operation}`);
  return params ? `${base}?${query(params)}` : base;
}

// Upload and download go to the launcher directly.
export function uploadURL(entryID, directory, name) {
  return `/api${filesPath(entryID, 'upload', { path: directory, name })}`;
}

export function downloadURL(entryID, path) {
  return `/api${filesPath(entryID, 'download', { path })}`;
}

// The body of a permissions request from the dialog's answers: the mode
// normalised again (else the starting mode), the ids as numbers, and a
// recursive change only ever for a directory.
export function permissionsBody(file, values, initialMode, normalizeMode) {
  return {
    path: file.path,
    mode: normalizeMode(values.mode, initialMode),
    uid: Number(values.uid),
    gid: Number(values.gid),
    recursive: Boolean(file.is_dir) && values.recursive === true,
  };
}

// The mode a dialog starts from: the twelve mode bits when the listing has
// them, so that set-user-id, set-group-id and sticky stay visible and are
// applied back unchanged.
export function initialMode(file, normalizeMode) {
  const source = file.mode_bits ?? file.permissions ?? file.mode;
  return normalizeMode(source, file.is_dir ? '755' : '644');
}
