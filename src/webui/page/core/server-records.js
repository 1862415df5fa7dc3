// Server records as the launcher stores them: API paths, the full update
// body, what the address field means, and the external management address.
import { normalizeRoutePolicy, routeRequestFields } from '../forms/route-rules.js';

// Same rule as the launcher's Tavix ID normalisation: 3 to 32 characters,
// no hyphen at either end.
const TAVIX_ID_PATTERN = /^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$/;
const DEFAULT_ADMIN_PATH = '/@admin';

export function serverPath(id, action) {
  return `/servers/${encodeURIComponent(String(id ?? ''))}${action ? `/${action}` : ''}`;
}

export function serverAddressText(server) {
  if (server.address_hidden) return '****';
  if (server.tavix_id) return `Tavix ID: ${server.tavix_id}`;
  return String(server.address ?? '');
}

// The update body repeats every stored setting, so a quick edit changes
// only what the overrides name; an empty proxy password keeps the saved one.
export function serverUpdatePayload(server, overrides = {}) {
  const route = normalizeRoutePolicy(server.route || server.policy, 'direct');
  return {
    name: String(server.name ?? ''),
    address: String(server.address ?? ''),
    tavix_id: String(server.tavix_id ?? ''),
    admin_path: String(server.admin_path ?? ''),
    username: String(server.username ?? ''),
    save_password: Boolean(server.save_password),
    background_metrics: Boolean(server.background_metrics),
    favorite: Boolean(server.favorite),
    note: String(server.note ?? ''),
    address_hidden: Boolean(server.address_hidden),
    check_interval_seconds: Number(server.check_interval_seconds) || 0,
    tls_origin: String(server.tls_origin ?? ''),
    tls_fingerprint: String(server.tls_fingerprint ?? ''),
    ...routeRequestFields(route),
    ...overrides,
  };
}

export function normalizeExternalURL(text) {
  const raw = String(text ?? '').trim();
  if (!raw || raw.includes('#')) return '';
  let url;
  try {
    url = new URL(raw);
  } catch (_) {
    return '';
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return '';
  if (url.username || url.password) return '';
  return url.href;
}

export function serverManagementURL(server) {
  let base;
  try {
    base = new URL(String(server && server.base_url ? server.base_url : '').trim());
  } catch (_) {
    return '';
  }
  if ((base.protocol !== 'http:' && base.protocol !== 'https:') || !base.hostname) return '';
  let path = String(server.admin_path ?? '').trim();
  if (!path || path === '/') path = DEFAULT_ADMIN_PATH;
  if (!path.startsWith('/')) path = `/${path}`;
  path = path.replace(/\/+$/, '') || DEFAULT_ADMIN_PATH;
  if (path.startsWith('//') || path.includes('?') || path.includes('#')) return '';
  const query = String(server.entry_query ?? '').trim().replace(/^\?/, '');
  return normalizeExternalURL(`${base.origin}${path}${query ? `?${query}` : ''}`);
}

export function readConnectionTarget(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return null;
  const lower = trimmed.toLowerCase();
  if (!/[:/.\s]/.test(trimmed) && lower !== 'localhost' && TAVIX_ID_PATTERN.test(lower)) {
    return { address: '', tavix_id: lower };
  }
  return { address: trimmed, tavix_id: '' };
}
