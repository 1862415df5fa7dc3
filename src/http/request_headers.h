// What handlers read from a request's header beyond single fields: the
// method and target as sent, the scheme, cookies and the websocket upgrade.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"

namespace tavix::http {

inline std::string_view method(const Exchange& ex) { return ex.header().method_string(); }
inline std::string_view target(const Exchange& ex) { return ex.header().target(); }
inline std::string_view scheme(const Exchange& ex) { return ex.tls() ? "https" : "http"; }
// A header's value, trimmed of nothing; empty when absent.
std::string_view headerValue(const Exchange& ex, std::string_view name);
// Every cookie of this name, in the order sent. Any page of the parent site
// can plant one of the same name that the browser sends first, so a check
// looks at all of them.
std::vector<std::string> cookies(const Exchange& ex, std::string_view name);
bool isWebSocketUpgrade(const Exchange& ex);

}  // namespace tavix::http
