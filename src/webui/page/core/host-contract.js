// How the page's scripts meet. Each served script is its own bundle, loaded
// as its own <script>, so they share no module state: each publishes one
// frozen object on window under a name below and finds the others there at
// run time. This module names every such object and member, and is the only
// code that reads or writes those globals.
//
// The main script (app.js) publishes the host; the others load before it,
// so they look it up when they need it, never at load time. The host treats
// every other script as optional: one that failed to load must not take the
// shell down with it.

export const HOST = 'TavixHost';
export const SSH = 'TavixSSH';
export const TERMINAL = 'TavixTerminal';
export const TERMINAL_FILES = 'TavixTerminalFiles';
export const PERMISSION_EDITOR = 'TavixPermissionEditor';

// Global name → its members, each documented once here. (Plain keys, so
// that a bundle which never publishes drops the table.)
export const CONTRACT = /* @__PURE__ */ Object.freeze({
  // The main script's shared services.
  TavixHost: /* @__PURE__ */ Object.freeze([
    // (path, options) → Promise of the launcher API's answer under "/api"
    'api',
    // (message, type = 'success') shows a passing notice
    'toast',
    // (error) → the text to show for an error
    'friendlyError',
    // (button, busy, label) marks a button as working
    'setBusy',
    // () draws the icons of newly added markup
    'refreshIcons',
    // (id) → the listed server or undefined
    'serverByID',
    // (server, surface = 'desktop') opens a server's session
    'connectServer',
    // (id, options) ends a server's session
    'disconnectSession',
    // (view) shows one of the top views
    'activateView',
    // () → a number that grows with every change of view
    'navigationRevision',
    // (options) reloads the server list
    'loadDashboard',
    // (content, options) opens a dialog; see ui/modal.js
    'openModal',
    // () shows the terminal's keys
    'openTerminalShortcutHelp',
    // (title, message, confirmLabel, danger) → Promise of yes or no
    'confirmDialog',
    // () redraws the tab strip's counts and marks
    'updateSessionUI',
    // (route, fallback = 'direct') → a complete route policy
    'normalizeRoutePolicy',
    // (route, password, saveFlag) → the route's fields for a request
    'routeRequestFields',
    // (route, effective, options) → a route's summary
    'effectiveRouteLabel',
    // (view) → the element showing a route's state
    'createRouteStatus',
    // (prefix) → markup of a proxy fieldset
    'proxyFieldsetHTML',
    // (root, prefix, proxy) fills a proxy fieldset
    'setProxyFieldsetValues',
    // (root, prefix, enabled)
    'setProxyFieldsetEnabled',
    // (root, prefix) wires a proxy fieldset's controls
    'bindProxyFieldset',
    // (root, prefix) → the fieldset's values
    'readProxyFieldset',
    // () puts the focus into the lock screen's PIN field
    'focusLockPIN',
  ]),
  // The SSH workspace (ssh.js).
  TavixSSH: /* @__PURE__ */ Object.freeze([
    // () reloads the SSH entries in the background
    'reload',
    // () builds the workspace and loads the entries once
    'preload',
    // () → the number of open SSH shells
    'count',
    // () → the same, under the name the host counts with
    'shellCount',
    // () → { filter, counts, terminalCount, activeLimit, loaded }
    'sidebarState',
    // (filter) chooses the entry list's filter
    'setSidebarFilter',
    // () shows the entry overview
    'activate',
    // () the same
    'activateOverview',
    // () shows the SSH shells
    'activateTerminal',
    // (delta) → true when the overview changed page
    'moveOverviewPage',
    // (event) → true when the key was handled
    'handleF5',
    // () → true when the active shell selected its text
    'selectAllActive',
  ]),
  // The terminal view (terminal.js).
  TavixTerminal: /* @__PURE__ */ Object.freeze([
    // (server, focus = true) opens or shows a server's terminal
    'open',
    // (id) closes a server's terminal
    'remove',
    // () the terminal view became visible
    'activate',
    // () → the number of open terminals
    'count',
    // (event) → true when the key was handled
    'handleF5',
    // () → true when the active terminal selected its text
    'selectAllActive',
  ]),
  // The terminal's remote files panel (terminal-files.js).
  TavixTerminalFiles: /* @__PURE__ */ Object.freeze([
    // (session, context, options) draws the panel
    'render',
    // (session, favorite, context) opens a favourite folder
    'openFavorite',
    // () closes the panel's open menus
    'closeMenus',
  ]),
  // The permission mode field of the SSH file dialog (permission-editor.js).
  TavixPermissionEditor: /* @__PURE__ */ Object.freeze([
    // (value, fallback = '755') → an octal mode text
    'normalizeMode',
    // (field) → the field's markup
    'renderField',
    // (form, fields) wires the field in a form
    'bind',
  ]),
});

// Publishes a script's object; it must hold exactly its declared members.
export function publish(name, members) {
  const declared = CONTRACT[name];
  if (!declared) throw new Error(`${name} is not a page script's global`);
  const given = Object.keys(members);
  const missing = declared.filter((member) => typeof members[member] !== 'function');
  const extra = given.filter((member) => !declared.includes(member));
  if (missing.length || extra.length) {
    throw new Error(`${name}: missing [${missing.join(', ')}], undeclared [${extra.join(', ')}]`);
  }
  const published = Object.freeze({ ...members });
  window[name] = published;
  return published;
}

// The published object, or null while its script has not run.
export function peer(name) {
  const value = window[name];
  return value || null;
}

// The main script's services, for code that cannot go on without them.
export function host(missingMessage = '页面尚未就绪') {
  const services = peer(HOST);
  if (!services) throw new Error(missingMessage);
  return services;
}

// A member of another script bound to its owner, or null when absent.
export function optionalMember(name, member) {
  const owner = peer(name);
  if (!owner || typeof owner[member] !== 'function') return null;
  return owner[member].bind(owner);
}

// Calls a member of another script when present; its failure is logged and
// yields undefined.
export function callOptional(name, member, ...args) {
  const fn = optionalMember(name, member);
  if (!fn) return undefined;
  try {
    return fn(...args);
  } catch (error) {
    console.warn(`${name}.${member} failed`, error);
    return undefined;
  }
}
