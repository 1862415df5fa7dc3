// The address the launcher listens on: loopback only, since the listener
// serves the per-session hosts and the API, neither of which is meant for
// the network.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace tavix::gateway {

// "host:port" with an IPv4 or bracketed IPv6 loopback address or
// "localhost"; empty means "127.0.0.1:0".
base::Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view address);

}  // namespace tavix::gateway
