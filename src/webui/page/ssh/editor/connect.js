// Connecting an entry: the request, its three recoveries (an unknown host
// key, a changed host key, missing or refused credentials) and what a
// connected host becomes in the page.
import { HOST, peer } from '../../core/host-contract.js';
import { api, friendlyError, host, toast, updateSessionUI } from '../../terminal/host.js';
import { workspace } from '../hub.js';
import { emitSidebarUpdated, entryByID, entryPath, state } from '../state.js';
import { confirmUnknownHostKey, openHostKeyMismatch, promptCredentials } from './dialogs.js';
import { hostKeySubject } from './input.js';

function navigationRevision() {
  const services = peer(HOST);
  return services ? services.navigationRevision() : 0;
}

// The prompt's "保存凭据" box: once the typed secret has logged in, it is
// kept through the entry update.
async function saveTypedSecret(entry, credentials) {
  const body = { save_secret: true };
  if (credentials.private_key !== undefined) {
    body.private_key = credentials.private_key;
    body.passphrase = credentials.passphrase || '';
  } else {
    body.password = credentials.password;
  }
  try {
    const answer = await api(entryPath(entry.id), { method: 'PUT', body });
    const current = entryByID(entry.id);
    if (current && answer && typeof answer === 'object') Object.assign(current, answer, { active: current.active });
  } catch (error) {
    toast(friendlyError(error), 'error');
  }
}

// Answers null when no recovery fits the failure, else whether the
// connect made after it succeeded (false when the user declined).
async function recover(entry, options, error) {
  const detail = error && error.detail && typeof error.detail === 'object' ? error.detail : {};
  const code = error && error.code;
  if (code === 'host_key_unknown' && detail.fingerprint) {
    const subject = hostKeySubject(entry, detail, state.entries);
    return (await confirmUnknownHostKey(subject, String(detail.fingerprint))) ? connectEntry(entry, options) : false;
  }
  if (code === 'host_key_mismatch') {
    const subject = hostKeySubject(entry, detail, state.entries);
    return (await openHostKeyMismatch(subject, detail)) ? connectEntry(entry, options) : false;
  }
  // An entry without a saved secret fails before it reaches the host
  // ("ssh_connect_failed"): its credentials are missing, not refused.
  const current = entryByID(entry.id) || entry;
  const missing = code === 'ssh_connect_failed' && !options.credentials && current.has_saved_secret !== true;
  if (code === 'ssh_auth_failed' || code === 'ssh_secret_failed' || missing) {
    // Missing credentials need no explanation; refused ones do, or the
    // prompt would only seem to come back.
    const credentials = await promptCredentials(current, missing ? '' : friendlyError(error));
    return credentials ? connectEntry(entry, { ...options, credentials }) : false;
  }
  return null;
}

function adoptConnected(entry, answer) {
  const stored = entryByID(entry.id) || entry;
  const fresh = { ...stored, ...(answer && answer.entry && typeof answer.entry === 'object' ? answer.entry : {}), active: true };
  state.entries = state.entries.map((one) => (one.id === entry.id ? fresh : one));
  let open = state.hosts.get(entry.id);
  if (!open) {
    open = { id: entry.id, entry: fresh, shells: new Map(), activeShellID: '' };
    state.hosts.set(entry.id, open);
  } else {
    open.entry = fresh;
  }
  state.activeCount = Math.max(Number(answer && answer.active_count) || 0, state.activeCount, state.hosts.size);
  return open;
}

// options: restore (bring back a host silently), reconnect (a terminal of
// the host found its connection gone: connect it again and stay where the
// user is), newShell (one more shell on a host that has shells),
// credentials. Answers true when the host is connected.
export async function connectEntry(entry, options = {}) {
  const revision = navigationRevision();
  let answer;
  try {
    answer = await api(entryPath(entry.id, '/connect'), { method: 'POST', body: options.credentials || {} });
  } catch (error) {
    if (options.restore) return false;
    const recovered = await recover(entry, options, error);
    if (recovered !== null) return recovered;
    // A refused login of the bastion ("ssh_bastion_auth_failed") lands
    // here too: the launcher's message names the bastion, whose saved
    // credentials need fixing, so no prompt for this entry's.
    toast(friendlyError(error), 'error');
    return false;
  }
  const open = adoptConnected(entry, answer);
  if (options.credentials && options.credentials.save_secret) await saveTypedSecret(entry, options.credentials);

  const here = !options.restore && !options.reconnect && navigationRevision() === revision;
  if (open.shells.size === 0 || (options.newShell && !options.restore && !options.reconnect)) {
    if (workspace.openShell) workspace.openShell(open, { focus: here });
  } else if (!options.restore && !options.reconnect && workspace.activateHost) {
    workspace.activateHost(open.id);
  }
  if (workspace.renderList) workspace.renderList();
  if (workspace.renderTerminalNav) workspace.renderTerminalNav();
  emitSidebarUpdated();
  updateSessionUI();
  if (here && navigationRevision() === revision) {
    state.activeHostID = open.id;
    if (workspace.showTerminalSurface) workspace.showTerminalSurface();
    if (workspace.activateHost) workspace.activateHost(open.id);
    host().activateView('ssh-terminal');
  }
  return true;
}
