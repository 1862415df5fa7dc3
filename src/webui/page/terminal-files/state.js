// The panel's state lives on the terminal session object, which the terminal
// view owns and shares with this script; the drawn elements of each panel are
// kept here, beside it.

const DEFAULTS = Object.freeze({
  loaded: false,
  loading: false,
  favoritesLoaded: false,
  favoritesLoading: false,
  favoriteBusy: false,
  rootID: '',
  rootName: '',
  path: '',
  canonical: '',
  parent: '',
  platform: '',
  view: 'list',
  sortField: 'name',
  sortDirection: 'asc',
  clipboardOp: '',
  uploadBusy: false,
  uploadProgress: '',
  showHidden: false,
});

const LISTS = ['entries', 'favorites', 'selected', 'clipboard'];

export function filesState(session) {
  if (!session.files || typeof session.files !== 'object') session.files = {};
  const files = session.files;
  for (const [key, value] of Object.entries(DEFAULTS)) {
    if (files[key] === undefined || files[key] === null) files[key] = value;
  }
  for (const key of LISTS) {
    if (!Array.isArray(files[key])) files[key] = [];
  }
  if (files.anchorPath === undefined) files.anchorPath = '';
  return files;
}

const views = new WeakMap();

export function viewOf(session) {
  return views.get(session) || null;
}

export function setView(session, view) {
  views.set(session, view);
}

export function contextOf(session) {
  return session.terminalFilesContext || {};
}

// The directory new items, uploads and pastes go to.
export function currentDir(files) {
  return files.canonical || files.path;
}
