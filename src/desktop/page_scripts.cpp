/*
 * Builds the JavaScript texts that the host injects or runs, one function per script. Each passes
 * its embedded function text and arguments through callScript, and the caller runs the resulting
 * string. originOf stands apart and cuts a page address down to its origin.
 */
#include "desktop/page_scripts.h"

#include <nlohmann/json.hpp>

#include "webui/desktop_scripts.h"

namespace tavix::desktop {
namespace {

// The scripts are function expressions; their arguments travel as JSON, so
// a value is always a literal, whatever text it holds.
std::string callScript(std::string_view function, const nlohmann::json& arguments) {
  // The arguments arrive as a single array parameter: host "tavix.localhost" yields
  // (function)(["tavix.localhost"]); and no arguments yield (function)([]);.
  std::string script = "(";
  script += function;
  script += ")(";
  // Non-ASCII text is escaped, and invalid UTF-8 becomes a replacement character where dump would
  // otherwise throw.
  script += arguments.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  script += ");";
  return script;
}

}  // namespace

std::string serviceWorkerGuardScript(std::string_view parentHost) {
  return callScript(webui::kServiceWorkerGuard, nlohmann::json::array({std::string(parentHost)}));
}

std::string pageBridgeScript() { return callScript(webui::kPageBridge, nlohmann::json::array()); }

std::string hostBridgeScript(std::string_view appOrigin) {
  return callScript(webui::kHostBridge, nlohmann::json::array({std::string(appOrigin), kHostHandler}));
}

std::string pinFocusScript() { return callScript(webui::kPinFocus, nlohmann::json::array()); }

std::string selectAllScript() { return callScript(webui::kSelectAll, nlohmann::json::array()); }

std::string originOf(std::string_view pageAddress) {
  const auto scheme = pageAddress.find("://");
  if (scheme == std::string_view::npos) return std::string(pageAddress);
  // The search starts past "://" so its slashes don't count; without a later slash, substr takes
  // the whole address.
  const auto slash = pageAddress.find('/', scheme + 3);
  return std::string(pageAddress.substr(0, slash));
}

}  // namespace tavix::desktop
