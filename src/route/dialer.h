// How the launcher opens every outbound TCP stream: through a Dialer, which
// route resolution picks per server or SSH entry (direct or through a proxy).
//
// A Dialer is an Asio coroutine factory. The returned socket is bound to the
// awaiting coroutine's executor. Cancellation arrives through the awaiting
// coroutine's cancellation slot (terminal cancellation is honoured at every
// step); a Deadline bounds the whole dial, proxy handshake included.
//
// Nothing that belongs to the stream is ever read before the socket is handed
// over: a proxy exchange reads exactly its own answer, so the caller can read
// the target's bytes straight from the socket.
//
// Writing a Dialer: wrap a plain coroutine function that takes its state by
// value, e.g. `[t](std::string n, std::string a, Deadline d) { return
// dialDirect(t, std::move(n), std::move(a), d); }`. A coroutine lambda with
// captures would dangle once the std::function is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "base/error.h"
#include "base/host_port.h"

namespace tavix::route {

using base::Deadline;

// An open stream connection. The caller owns it and closes it.
using Conn = boost::asio::ip::tcp::socket;

// (network "tcp" | "tcp4" | "tcp6", address "host:port" or "[v6]:port",
// deadline) -> open connection or error. An empty std::function stands for an
// absent dialer; its users substitute a direct one with their own time-out.
using Dialer = std::function<boost::asio::awaitable<base::Result<Conn>>(std::string network, std::string address,
                                                                        Deadline deadline)>;

inline constexpr std::chrono::seconds kKeepAlivePeriod{30};

// Time-outs used by the launcher's dialers.
inline constexpr std::chrono::seconds kRouteDialTimeout{18};
inline constexpr std::chrono::seconds kProxyBaseDialTimeout{10};

using base::deadlineIn;
using base::earlier;

// One direct TCP dial: the host is resolved (IP literals are not), each
// address of the wanted family is tried in turn, within the connect time-out
// and the deadline. The socket gets TCP keep-alive with a 30-second period.
// Errors read like "dial tcp 127.0.0.1:9: Connection refused".
boost::asio::awaitable<base::Result<Conn>> dialDirect(std::chrono::steady_clock::duration connectTimeout,
                                                      std::string network, std::string address, Deadline deadline);

// A Dialer made of dialDirect with the given connect time-out.
Dialer NewDirectDialer(std::chrono::steady_clock::duration connectTimeout);

// An IPv4 or IPv6 address literal (no brackets, no zone).
bool isIPLiteral(std::string_view host);

}  // namespace tavix::route
