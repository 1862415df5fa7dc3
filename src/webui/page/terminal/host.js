// The main script's services. This script runs before the main one, so
// window.TavixHost is looked up when used, never kept from start-up.
import { h, icon } from '../core/dom.js';

export function host() {
  const services = window.TavixHost;
  if (!services) throw new Error('终端视图尚未加载');
  return services;
}

export function api(path, options) {
  return host().api(path, options);
}

export function toast(message, type) {
  const services = window.TavixHost;
  if (services) services.toast(message, type);
}

export function friendlyError(error) {
  const services = window.TavixHost;
  return services ? services.friendlyError(error) : String((error && error.message) || error || '');
}

export function refreshIcons() {
  const services = window.TavixHost;
  if (services) services.refreshIcons();
}

export function updateSessionUI() {
  const services = window.TavixHost;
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
  const files = window.TavixTerminalFiles;
  return files && typeof files[member] === 'function' ? files[member].bind(files) : null;
}

export { h, icon };
