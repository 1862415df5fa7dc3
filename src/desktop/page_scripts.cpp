#include "desktop/page_scripts.h"

#include <nlohmann/json.hpp>

namespace tavix::desktop {
namespace {

std::string jsString(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string serviceWorkerGuardScript(std::string_view parentHost) {
  return R"JS((() => {
  try {
    if (window.top === window) return;
    const parent = )JS" +
         jsString(parentHost) + R"JS(;
    const host = String(window.location.hostname || '').toLowerCase();
    if (host !== parent && !host.endsWith('.' + parent)) return;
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
})();)JS";
}

std::string pageBridgeScript() {
  return R"JS((() => {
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
})();)JS";
}

std::string hostBridgeScript(std::string_view appOrigin) {
  return R"JS((() => {
  try {
    const appOrigin = )JS" +
         jsString(appOrigin) + R"JS(;
    if (window.top !== window || window.location.origin !== appOrigin) return;
    const handler = window.webkit.messageHandlers.)JS" +
         std::string(kHostHandler) + R"JS(;
    window.addEventListener('message', (event) => {
      if (event.source !== window || event.origin !== appOrigin) return;
      const data = event.data;
      if (!data || typeof data.tavixHostMessage !== 'string') return;
      if (window.location.origin !== appOrigin) return;
      handler.postMessage(data.tavixHostMessage);
    });
  } catch (_) {}
})();)JS";
}

std::string pinFocusScript() {
  return R"JS((() => {
  try {
    const host = window.TavixHost;
    if (host && typeof host.focusLockPIN === 'function') host.focusLockPIN();
  } catch (_) {}
})();)JS";
}

std::string selectAllScript() {
  return R"JS((() => {
  let selected = false;
  for (const name of ['TavixTerminal', 'TavixSSH']) {
    try {
      const target = window[name];
      if (target && typeof target.selectAllActive === 'function' && target.selectAllActive() === true) selected = true;
    } catch (_) {}
  }
  return selected;
})();)JS";
}

std::string originOf(std::string_view pageAddress) {
  const auto scheme = pageAddress.find("://");
  if (scheme == std::string_view::npos) return std::string(pageAddress);
  const auto slash = pageAddress.find('/', scheme + 3);
  return std::string(pageAddress.substr(0, slash));
}

}  // namespace tavix::desktop
