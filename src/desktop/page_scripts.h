// The scripts the desktop host puts into the page and runs in it.
#pragma once

#include <string>
#include <string_view>

namespace tavix::desktop {

// The script world that alone may post host messages; page scripts cannot
// reach it.
inline constexpr const char* kHostWorld = "tavix-host";
// The message handler registered in that world.
inline constexpr const char* kHostHandler = "tavixHost";

// Runs at the start of every document: inside a frame of the launcher's own
// hosts (the parent host name or below it) service-worker registration is
// refused, so a proxied admin UI never installs a worker on our origins.
std::string serviceWorkerGuardScript(std::string_view parentHost);

// Top document only, page world: `chrome.webview.postMessage(text)` for the
// page, which hands the text to the host world through a window message
// addressed to the page's own origin.
std::string pageBridgeScript();

// Top document only, host world: forwards those window messages to the host,
// but only when the top document is the launcher page (appOrigin) and the
// message came from that document itself, never from a frame inside it.
std::string hostBridgeScript(std::string_view appOrigin);

// Calls TavixHost.focusLockPIN when the page has it.
std::string pinFocusScript();
// Calls selectAllActive of TavixTerminal and of TavixSSH (each when present);
// yields true when either selected something.
std::string selectAllScript();

// "http://app.tavix.localhost:19788/" -> "http://app.tavix.localhost:19788".
std::string originOf(std::string_view pageAddress);

}  // namespace tavix::desktop
