// Top document only, host world: forwards the page bridge's window messages
// to the host's message handler, but only while the top document is the
// launcher page (appOrigin) and only when the message came from that
// document itself, never from a frame inside it.
export default function installHostBridge(appOrigin, handlerName) {
  try {
    if (window.top !== window || window.location.origin !== appOrigin) return;
    const handler = window.webkit.messageHandlers[handlerName];
    window.addEventListener('message', (event) => {
      if (event.source !== window || event.origin !== appOrigin) return;
      const data = event.data;
      if (!data || typeof data.tavixHostMessage !== 'string') return;
      if (window.location.origin !== appOrigin) return;
      handler.postMessage(data.tavixHostMessage);
    });
  } catch (_) {}
}
