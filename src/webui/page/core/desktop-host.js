// Messages to the desktop host around the web view; in a plain browser there
// is nobody to tell, and external links open in a new window.

export const HOST_TERMINAL_FOCUS_PREFIX = 'tavix:terminal-focus:';
const HOST_OPEN_EXTERNAL_PREFIX = 'tavix:open-external:';

export function postHostMessage(text) {
  try {
    window.chrome.webview.postMessage(text);
  } catch (_) {
    // Outside the desktop host there is nobody to tell.
  }
}

export function openExternalURL(url) {
  const webview = window.chrome && window.chrome.webview;
  try {
    if (webview && typeof webview.postMessage === 'function') {
      webview.postMessage(`${HOST_OPEN_EXTERNAL_PREFIX}${url}`);
    } else {
      window.open(url, '_blank', 'noopener,noreferrer');
    }
    return true;
  } catch (_) {
    return false;
  }
}
