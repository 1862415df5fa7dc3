// Runs at the start of every document. Inside a frame of the launcher's own
// hosts (parentHost or a name below it) service-worker registration is
// refused, so a proxied admin UI never installs a worker on our origins.
export default function guardServiceWorkers(parentHost) {
  try {
    if (window.top === window) return;
    const host = String(window.location.hostname || '').toLowerCase();
    if (host !== parentHost && !host.endsWith('.' + parentHost)) return;
    const container = navigator.serviceWorker;
    if (!container || typeof container.register !== 'function') return;
    const refuse = function register() {
      return Promise.reject(new Error('Service workers are disabled inside Tavix remote frames'));
    };
    try {
      Object.defineProperty(container, 'register', { value: refuse, configurable: false, enumerable: false, writable: false });
    } catch (_) {
      container.register = refuse;
    }
  } catch (_) {}
}
