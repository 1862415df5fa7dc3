// What the entry editor sends, and which entries it offers as a bastion;
// pure, so both are tested without a page.
import { normalizeRoutePolicy, routeRequestFields } from '../../forms/route-rules.js';

export const DEFAULT_SSH_PORT = 22;

function routeOf(entry) {
  return normalizeRoutePolicy(entry && (entry.route || entry.policy), 'direct');
}

// Other entries that connect directly and keep a saved secret: a hop
// through them needs nothing typed.
export function bastionCandidates(entries, selfID) {
  return (Array.isArray(entries) ? entries : []).filter((entry) => entry && entry.id !== selfID
    && routeOf(entry).mode === 'direct' && entry.save_secret === true && entry.has_saved_secret === true);
}

export function bastionLabel(entry) {
  return `${entry.name ?? ''} - ${entry.username ?? ''}@${entry.host ?? ''}:${entry.port ?? ''}`;
}

export function initialRouteMode(entry) {
  return entry ? routeOf(entry).mode : 'direct';
}

// form: the editor's values as typed (texts and check boxes, `proxy` as
// readProxyFieldset answers it, `bastionID`); context: `editing` (the
// stored entry), `cloneSource` (the entry a clone was made from),
// `acceptFingerprint` (a test repeated after a first-seen key was confirmed).
export function buildEntryInput(form, context = {}) {
  const { editing = null, cloneSource = null, acceptFingerprint = '' } = context;
  const text = (value) => String(value ?? '');
  const portText = text(form.port).trim();
  const input = {};
  if (editing) input.entry_id = editing.id;
  input.name = text(form.name).trim();
  input.host = text(form.host).trim();
  input.port = portText === '' ? DEFAULT_SSH_PORT : Number(portText);
  input.username = text(form.username).trim();
  input.auth_type = form.authType === 'private_key' ? 'private_key' : 'password';
  input.save_secret = Boolean(form.saveSecret);
  input.favorite = Boolean(form.favorite);
  input.note = text(form.note);
  if (input.auth_type === 'password') {
    if (text(form.password)) input.password = text(form.password);
  } else {
    // A new entry states its key (an empty one included); an edit leaves
    // out what was not typed, so the saved key stays.
    if (!editing || text(form.privateKey)) input.private_key = text(form.privateKey);
    if (!editing || text(form.passphrase)) input.passphrase = text(form.passphrase);
  }
  const pinned = cloneSource ? text(cloneSource.host_key_fingerprint).trim() : '';
  if (pinned && input.host === text(cloneSource.host).trim() && input.port === Number(cloneSource.port)) {
    input.host_key_fingerprint = pinned;
  }
  if (acceptFingerprint) input.accept_fingerprint = acceptFingerprint;

  const mode = ['direct', 'inherit', 'proxy', 'bastion'].includes(form.routeMode) ? form.routeMode : 'direct';
  let route;
  if (mode === 'proxy') {
    const proxy = form.proxy || { proxy: {}, password: '' };
    route = routeRequestFields({ mode, proxy: proxy.proxy }, proxy.password, Boolean(proxy.proxy && proxy.proxy.save_password));
  } else if (mode === 'bastion') {
    route = routeRequestFields({ mode, bastion_entry_id: text(form.bastionID) });
  } else {
    route = routeRequestFields({ mode });
  }
  return { ...input, ...route };
}

// The entry whose key a host-key failure is about: the bastion's when the
// launcher says so, else the entry being connected or tested.
export function hostKeySubject(entry, detail, entries) {
  const source = detail && typeof detail === 'object' ? detail : {};
  const id = typeof source.entry_id === 'string' ? source.entry_id : '';
  if (source.role === 'bastion' && id) {
    return (Array.isArray(entries) ? entries : []).find((one) => one.id === id) || { id, name: '跳板机' };
  }
  if (id && entry && id !== entry.id) {
    return (Array.isArray(entries) ? entries : []).find((one) => one.id === id) || entry;
  }
  return entry;
}
