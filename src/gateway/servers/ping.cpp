/*
 * Measures how long one TCP connect takes and works out which address to connect to.
 * tcpPingAddress turns a base URL into host and port, or empty text, and probeTCPPing reports that
 * empty text as an error without dialing.
 */
#include "gateway/servers/ping.h"

#include "base/text.h"
#include "model/urlparse.h"

namespace tavix::gateway {

namespace asio = boost::asio;

asio::awaitable<TcpPingResult> probeTCPPing(std::string address, route::Dialer dialer, route::Deadline deadline) {
  TcpPingResult out;
  address = base::trimmed(address);
  if (address.empty()) {
    out.err = base::Error::msg("empty TCP address");
    co_return out;
  }
  const auto start = std::chrono::steady_clock::now();
  // A placeholder that one of the two branches below replaces.
  base::Result<route::Conn> conn = base::failMsg("not dialed");
  if (dialer) {
    conn = co_await dialer("tcp", address, deadline);
  } else {
    conn = co_await route::dialDirect(kPingDialTimeout, "tcp", address, deadline);
  }
  if (!conn) {
    out.err = conn.error();
    co_return out;
  }
  // Read before the close, so only the dial is counted.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  boost::system::error_code ignored;
  conn->close(ignored);
  // The cast drops fractions: 12.9 ms gives 12, and 0.4 ms gives 0, which is raised to 1 so that a
  // success never reads as the default 0.
  out.latencyMs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return out;
}

std::string tcpPingAddress(std::string_view baseUrl) {
  auto url = model::ParseUrl(base::trimSpace(baseUrl));
  if (!url || url->host.empty()) return {};
  std::string host;
  std::string port;
  if (auto split = base::splitHostPort(url->host)) {
    host = split->first;
    port = split->second;
  } else {
    host = url->host;
    // Brackets come off a host without a port because joinHostPort puts them back around IPv6:
    // "[::1]" under https ends as "[::1]:443".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return {};
  if (port.empty()) {
    const std::string scheme = base::toLowerAscii(url->scheme);
    if (scheme == "http") {
      port = "80";
    } else if (scheme == "https") {
      port = "443";
    } else {
      return {};
    }
  }
  return base::joinHostPort(host, port);
}

}  // namespace tavix::gateway
