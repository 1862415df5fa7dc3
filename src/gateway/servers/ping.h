// TCP connect time of a remote instance or SSH host: how long opening one
// connection takes, through the record's route when it has one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "route/dialer.h"

namespace tavix::gateway {

// Connect limit of the direct dial used when no dialer is given.
inline constexpr std::chrono::seconds kPingDialTimeout{3};

struct TcpPingResult {
  int64_t latencyMs = 0;
  std::optional<base::Error> err;
};

// The connect time in whole milliseconds, at least 1. The connection is
// closed at once. An empty dialer dials directly.
boost::asio::awaitable<TcpPingResult> probeTCPPing(std::string address, route::Dialer dialer,
                                                   route::Deadline deadline = {});

// "host:port" of a base URL (the scheme's port when it names none; IPv6
// hosts in brackets), or empty text when there is nothing to ping.
std::string tcpPingAddress(std::string_view baseUrl);

}  // namespace tavix::gateway
