// The main script's shared services, and the file service's paths.
import { host } from '../core/host-contract.js';

export { host };

// The remote file service through the launcher's pass-through.
export function filesPath(session, operation, query) {
  const base = `/servers/${encodeURIComponent(session.id)}/files/${operation}`;
  if (!query) return base;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined && value !== null && value !== '') params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${base}?${text}` : base;
}

export function filesCall(session, operation, { method = 'GET', query, body } = {}) {
  return host().api(filesPath(session, operation, query), { method, body });
}

export function toastError(error) {
  host().toast(host().friendlyError(error), 'error');
}
