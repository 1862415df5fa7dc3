// Top document only, page world: `chrome.webview.postMessage(text)` for the
// page. The text goes to the host world as a window message addressed to the
// page's own origin; the host bridge there decides whether to pass it on.
export default function installPageBridge() {
  try {
    if (window.top !== window) return;
    const origin = window.location.origin;
    const webview = Object.freeze({
      postMessage(text) { window.postMessage({ tavixHostMessage: String(text) }, origin); },
    });
    const chrome = window.chrome || {};
    Object.defineProperty(chrome, 'webview', { value: webview, configurable: false, enumerable: false, writable: false });
    if (window.chrome !== chrome) {
      Object.defineProperty(window, 'chrome', { value: chrome, configurable: false, enumerable: false, writable: false });
    }
  } catch (_) {}
}
