// The page's whole state, in one object that lives in the bundle's closed
// scope.

export const DEFAULT_AUTO_PAGE_SIZE = 10;

export const state = {
  status: null,
  dashboard: null,
  filter: 'all',
  search: '',
  page: 1,
  pageSize: 'auto',
  autoPageSize: DEFAULT_AUTO_PAGE_SIZE,
  renderedPageSize: DEFAULT_AUTO_PAGE_SIZE,
  unlocked: false,
  view: 'dashboard',
  sshSurface: 'overview',
  activeSessionId: '',
  navigationRevision: 0,
  sessions: new Map(),
  pendingConnects: new Map(),
  connectionCleanupTasks: new Map(),
  dashboardLoading: false,
  dashboardQueued: false,
  dashboardTimer: 0,
  lastActivityPing: 0,
  closeModal: null,
  draggingServerId: '',
  contextMenu: null,
  resumeRequestSequence: 0,
  lockFocusRevision: 0,
  lockFocusTimers: [],
  terminalFocused: false,
  pageSizeFrame: 0,
  searchTimer: 0,
};
