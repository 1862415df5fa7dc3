// What the views of the main script share: the launcher's status, the lock,
// the dashboard's data, which view shows, the open server sessions and the
// open dialog. `state` only reads; the named functions below are the only
// writers, each used by the view that owns the value. A view's own state
// (the list's page, its timers, the lock screen's focus...) stays in its
// module.

const data = {
  status: null,
  unlocked: false,
  dashboard: null,
  view: 'dashboard',
  sshSurface: 'overview',
  activeSessionId: '',
  navigationRevision: 0,
  // Server id → its open session.
  sessions: new Map(),
  closeModal: null,
};

export const state = Object.freeze(Object.defineProperties({}, Object.fromEntries(
  Object.keys(data).map((key) => [key, { get: () => data[key], enumerable: true }]))));

// The launcher's answer to "/status".
export function setStatus(status) {
  data.status = status;
}

export function setUnlocked(unlocked) {
  data.unlocked = Boolean(unlocked);
}

// The dashboard's answer: servers, preferences, counts.
export function setDashboard(dashboard) {
  data.dashboard = dashboard;
}

// The list reordered before the launcher confirms the order.
export function setDashboardServers(servers) {
  if (data.dashboard) data.dashboard.servers = servers;
}

export function setDashboardPreferences(preferences) {
  if (data.dashboard) data.dashboard.preferences = preferences;
  else data.dashboard = { preferences };
}

// A change of view: whoever waits on the old one sees the revision grow.
export function showView(view, sessionId = '') {
  data.navigationRevision += 1;
  data.view = view;
  data.activeSessionId = sessionId;
}

export function clearActiveSession() {
  data.activeSessionId = '';
}

// The SSH page's surface: 'overview' (the entry list) or 'terminal'.
export function setSSHSurface(surface) {
  data.sshSurface = surface;
}

// The workspace opens and ends sessions; everyone else only reads the map.
export function putSession(id, session) {
  data.sessions.set(id, session);
}

export function dropSession(id) {
  data.sessions.delete(id);
}

// The open dialog's close function, or null.
export function setCloseModal(close) {
  data.closeModal = close;
}
