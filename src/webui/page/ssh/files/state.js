// Each shell's panel state lives on the shell record the terminal part owns;
// the drawn elements of its panel are kept here, beside it.

export function filesOf(shell) {
  if (!shell.files || typeof shell.files !== 'object') shell.files = {};
  const files = shell.files;
  if (typeof files.loaded !== 'boolean') files.loaded = false;
  if (typeof files.loading !== 'boolean') files.loading = false;
  if (typeof files.path !== 'string' || !files.path) files.path = '.';
  if (!Array.isArray(files.entries)) files.entries = [];
  if (typeof files.selectedPath !== 'string') files.selectedPath = '';
  if (typeof files.uploadBusy !== 'boolean') files.uploadBusy = false;
  return files;
}

const views = new WeakMap();

export function viewOf(shell) {
  return views.get(shell) || null;
}

export function setView(shell, view) {
  views.set(shell, view);
}

export function entryIDOf(shell) {
  return String(shell.hostID ?? '');
}

export function selectedFile(shell) {
  const files = filesOf(shell);
  if (!files.selectedPath) return null;
  return files.entries.find((file) => file.path === files.selectedPath) || null;
}
