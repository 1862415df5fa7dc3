// The main script's services. This script runs before the main one, so
// they are looked up when used, never kept from start-up.
import { h, icon } from '../core/dom.js';
import { HOST, TERMINAL_FILES, host as contractHost, optionalMember, peer } from '../core/host-contract.js';

export function host() {
  return contractHost('终端视图尚未加载');
}

export function api(path, options) {
  return host().api(path, options);
}

export function toast(message, type) {
  const services = peer(HOST);
  if (services) services.toast(message, type);
}

export function friendlyError(error) {
  const services = peer(HOST);
  return services ? services.friendlyError(error) : String((error && error.message) || error || '');
}

export function refreshIcons() {
  const services = peer(HOST);
  if (services) services.refreshIcons();
}

export function updateSessionUI() {
  const services = peer(HOST);
  if (services && typeof services.updateSessionUI === 'function') services.updateSessionUI();
}

export function isViewShown() {
  const view = document.getElementById('terminal-view');
  return Boolean(view && !view.hidden && view.getClientRects().length > 0);
}

export function serverPath(id, rest) {
  return `/servers/${encodeURIComponent(id)}/${rest}`;
}

// The optional files panel of the other page script.
export function filesPanel(member) {
  return optionalMember(TERMINAL_FILES, member);
}

export { h, icon };
