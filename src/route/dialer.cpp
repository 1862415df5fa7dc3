/*
 * Opens outbound TCP connections and words the errors that dialling and proxying report.
 * dialDirect splits the address, takes an IP literal with a numeric port as it is or sends
 * anything else through resolve, then connects to the candidates one after another until one
 * succeeds. Lookup and connects all run against one deadline, so time spent on an early step is
 * gone for the later ones. NewDirectDialer packs dialDirect with a fixed connect time-out into the
 * Dialer shape.
 */
#include "route/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "base/host_port.h"
#include "route/bounded_io.h"
#include "route/close_on_exec.h"

namespace tavix::route {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The byte count only matters for end of file: a close after 0 bytes reads "EOF", a close after 3
// bytes of a longer answer reads "unexpected EOF".
std::string ioErrorText(const error_code& ec, size_t bytesRead) {
  if (ec == asio::error::eof) return bytesRead == 0 ? "EOF" : "unexpected EOF";
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  return ec.message();
}

bool isIPLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  // The 16-byte buffer holds the larger of the two results, an IPv6 address.
  const std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {

enum class Family { any, v4, v6 };

void setKeepAlive(Conn& sock) {
  error_code ignored;
  sock.set_option(tcp::socket::keep_alive(true), ignored);
  const int secs = static_cast<int>(kKeepAlivePeriod.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Name resolution cannot be cancelled once getaddrinfo runs, so the lookup
// reports into a channel that we stop waiting on at the deadline; a late
// answer lands in the channel and is dropped with it.
asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> resolve(std::string host, std::string port,
                                                                             Deadline deadline) {
  using Channel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets the handler's try_send succeed even when nobody is receiving yet. The
  // handler shares ownership of channel and resolver, so both outlive this coroutine if it gives
  // up first.
  auto channel = std::make_shared<Channel>(ex, 1);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, port, [channel, resolver](error_code ec, tcp::resolver::results_type results) {
    channel->try_send(ec, std::move(results));
  });
  auto [ec, results] = co_await withDeadline(channel->async_receive(asio::deferred), deadline);
  if (ec) resolver->cancel();
  co_return std::make_tuple(ec, std::move(results));
}

}  // namespace

asio::awaitable<base::Result<Conn>> dialDirect(std::chrono::steady_clock::duration connectTimeout, std::string network,
                                               std::string address, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  const std::string prefix = "dial " + network + " " + address + ": ";
  Family family;
  if (network == "tcp") {
    family = Family::any;
  } else if (network == "tcp4") {
    family = Family::v4;
  } else if (network == "tcp6") {
    family = Family::v6;
  } else {
    co_return base::failMsg("dial " + network + ": unknown network " + network);
  }
  // A zero or negative time-out adds no limit of its own, leaving just the caller's deadline.
  if (connectTimeout > std::chrono::steady_clock::duration::zero()) {
    deadline = earlier(deadline, deadlineIn(connectTimeout));
  }

  auto split = base::splitHostPort(address);
  if (!split) co_return base::failMsg("dial " + network + ": " + split.error().message());
  auto [host, port] = std::move(*split);

  std::vector<tcp::endpoint> candidates;
  error_code addrEc;
  const auto ip = asio::ip::make_address(host, addrEc);
  unsigned long portNumber = 0;
  // The order matters: stoul runs only on one to five digits, so it can neither throw nor
  // overflow. "443" gives 443, while "https" or "70000" leaves numericPort false and goes to the
  // resolver.
  const bool numericPort = !port.empty() && port.size() <= 5 &&
                           port.find_first_not_of("0123456789") == std::string::npos &&
                           (portNumber = std::stoul(port)) <= 65535;
  if (!addrEc && numericPort) {
    candidates.emplace_back(ip, static_cast<unsigned short>(portNumber));
  } else {
    auto [ec, results] = co_await resolve(host, port, deadline);
    if (ec) co_return base::failMsg(prefix + "lookup " + host + ": " + ioErrorText(ec));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  // This start value is never reported: without an attempt the "no suitable address" error is
  // returned, and each failed attempt overwrites it.
  error_code lastEc = asio::error::host_not_found;
  bool tried = false;
  for (const auto& ep : candidates) {
    const auto addr = ep.address();
    const bool v4 = addr.is_v4() || (addr.is_v6() && addr.to_v6().is_v4_mapped());
    if ((family == Family::v4 && !v4) || (family == Family::v6 && v4)) continue;
    tried = true;
    Conn sock(ex);
    error_code ec = openCloseOnExec(sock, ep.protocol());
    if (ec) {
      lastEc = ec;
      continue;
    }
    std::tie(ec) = co_await withDeadline(sock.async_connect(ep, asio::deferred), deadline);
    if (!ec) {
      setKeepAlive(sock);
      co_return std::move(sock);
    }
    // Saved before the close, which overwrites ec with its own result.
    lastEc = ec;
    sock.close(ec);
    // The deadline is shared by all candidates, so after a time-out or a cancellation the
    // remaining addresses are not tried.
    if (lastEc == asio::error::timed_out || lastEc == asio::error::operation_aborted) break;
  }
  if (!tried) co_return base::failMsg(prefix + "no suitable address found");
  co_return base::failMsg(prefix + "connect: " + ioErrorText(lastEc));
}

Dialer NewDirectDialer(std::chrono::steady_clock::duration connectTimeout) {
  return [connectTimeout](std::string network, std::string address, Deadline deadline) {
    return dialDirect(connectTimeout, std::move(network), std::move(address), deadline);
  };
}

}  // namespace tavix::route
