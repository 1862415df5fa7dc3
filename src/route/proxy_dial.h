// Tunnels through an HTTP (CONNECT) or SOCKS5 proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.h"
#include "model/records.h"
#include "route/dialer.h"

namespace tavix::route {

// Every DialProxy failure carries exactly one of these; its text is the
// fixed text, ": " and a detail.
inline constexpr base::ErrorKind ErrProxyConnectionFailed{"proxy connection failed"};
inline constexpr base::ErrorKind ErrProxyHandshakeFailed{"proxy handshake failed"};
inline constexpr base::ErrorKind ErrProxyAuthenticationFailed{"proxy authentication failed"};
inline constexpr base::ErrorKind ErrProxyRejectedDestination{"proxy rejected the destination"};

// Upper bound of the whole proxy exchange (the deadline is earlier when the
// caller's is).
inline constexpr std::chrono::seconds kProxyHandshakeTimeout{10};
// An HTTP proxy's answer header larger than this is refused.
inline constexpr size_t kMaxConnectAnswerBytes = 16 * 1024;

// Opens a tunnel to `target` ("host:port") through the proxy. `base` dials
// the proxy itself (absent: direct, 10-second connect time-out). On success
// the socket carries the target's byte stream from its first byte; on
// failure nothing stays open. The password is wiped before returning.
boost::asio::awaitable<base::Result<Conn>> DialProxy(Deadline deadline, Dialer base, model::ProxyConfig proxy,
                                                     std::string password, std::string target);

}  // namespace tavix::route
