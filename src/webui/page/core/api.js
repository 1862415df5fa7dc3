// The launcher API: JSON in and out, failures as Error values that carry the
// launcher's code, status and detail. A "locked" answer brings back the lock
// screen wherever it was asked for. Answers the launcher passed through from
// a remote instance are marked; their codes are the remote's, so they come
// prefixed with "remote_" and never pass for the launcher's own.
import { AUTO_LOCK_TEXT, NETWORK_ERROR_TEXT } from './errors.js';
import { state } from './state.js';
import { views } from './views.js';

export async function api(path, options = {}) {
  const method = String(options.method || 'GET').toUpperCase();
  const headers = { Accept: 'application/json' };
  let body;
  if (options.body !== undefined && options.body !== null) {
    if (typeof FormData !== 'undefined' && options.body instanceof FormData) {
      body = options.body;
    } else {
      body = JSON.stringify(options.body);
      headers['Content-Type'] = 'application/json';
    }
  }

  let response;
  try {
    response = await fetch(`/api${path}`, {
      method,
      headers,
      body,
      credentials: 'same-origin',
      cache: 'no-store',
      signal: options.signal,
    });
  } catch (_) {
    throw new Error(NETWORK_ERROR_TEXT);
  }

  let payload = null;
  try {
    const text = await response.text();
    if (text) {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object') payload = parsed;
    }
  } catch (_) {
    payload = null;
  }

  if (response.status < 200 || response.status > 299) {
    const message = payload && typeof payload.error === 'string' && payload.error
      ? payload.error
      : `请求失败（HTTP ${response.status}）`;
    const error = new Error(message);
    error.code = payload && typeof payload.code === 'string' && payload.code ? payload.code : 'request_failed';
    if (isPassThrough(response)) {
      error.remote = true;
      error.remoteCode = error.code;
      error.code = `remote_${error.code}`;
    }
    error.status = response.status;
    error.detail = payload && payload.detail !== undefined ? payload.detail : null;
    if (error.code === 'locked' && state.unlocked) views.showLockScreen(AUTO_LOCK_TEXT);
    throw error;
  }
  return payload ? payload.data : undefined;
}

export const PASS_THROUGH_HEADER = 'X-Tavix-Pass-Through';

export function isPassThrough(response) {
  return Boolean(response && response.headers && response.headers.get(PASS_THROUGH_HEADER) === '1');
}
