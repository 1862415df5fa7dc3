// "host:port" text as network addresses and Host headers carry it. Every
// layer splits and joins with these, so an IPv6 literal in brackets, a missing
// port and stray brackets read the same everywhere.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavix::base {

// Splits "host:port" / "[v6]:port" like Go's net.SplitHostPort: the host
// loses its brackets; the port is not checked (it may be empty or a name). A
// missing port, too many colons or a stray bracket fails with
// "address <text>: <why>".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
// Joins a host and port, putting a host that holds ":" in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace tavix::base
