// Calls between the parts of the SSH workspace (list and frame, editor and
// connect flows, terminals, file panels). Each part fills in its own slots
// when its module is first imported, so the parts call each other without
// importing each other in a circle; the entry script imports them all.
export const workspace = {
  // list and frame
  loadEntries: null, // (options) → Promise
  renderList: null, // ()
  showOverview: null, // () shows the list surface
  showTerminalSurface: null, // () shows the terminal surface
  openContextMenu: null, // (items, event) the workspace's menu; items { label, icon, danger, run } or { separator }
  closeContextMenu: null, // ()
  restoreConnectedHosts: null, // () → Promise, reopens hosts the launcher keeps connected
  // editor, test and connect
  connectEntry: null, // (entry, { restore, credentials }) → Promise
  openEntryEditor: null, // (entry | null, { clone })
  testSavedEntry: null, // (entry) → Promise
  // terminals
  buildTerminalSurface: null, // (container) builds the terminal markup once
  openShell: null, // (host, { focus }) → shell
  activateHost: null, // (hostID)
  renderTerminalNav: null, // () host tabs, shell tabs, badges
  markHostShellsDisconnected: null, // (hostID, detail)
  disconnectHost: null, // (hostID, { silent, confirm }) → Promise
  refitActiveShell: null, // ()
  selectAllActive: null, // ()
  enterDirectory: null, // (shell, path) cd into a remote directory
  closeSidePanel: null, // (shell) closes the shell's side panel
  // file panel of a shell's side panel
  renderFilesPanel: null, // (shell, container) draws the panel, lists the first time
};

export function provide(functions) {
  for (const [name, fn] of Object.entries(functions)) {
    if (!(name in workspace)) throw new Error(`unknown SSH workspace call: ${name}`);
    workspace[name] = fn;
  }
}
