// Launcher host names and the application host's response policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/fixed_settings.h"

namespace tavix::http {
class Exchange;
}  // namespace tavix::http

namespace tavix::gateway {

// The host name of a Host header: port split off, lower case, one trailing
// dot removed.
std::string requestHostname(std::string_view hostHeader);
// "s" + 32 lower-case hex digits under the parent name.
bool isRemoteHostname(std::string_view hostname, std::string_view parentHost);
std::string_view contentType(std::string_view fileName);
std::string launcherContentSecurityPolicy(const Settings& settings);
// The request's Origin when it is the launcher's application origin on this
// listener's port.
std::optional<std::string> launcherOriginForRequest(const http::Exchange& ex, const Settings& settings);

}  // namespace tavix::gateway
