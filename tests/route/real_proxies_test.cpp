// Tunnels through real proxy programs (tinyproxy, microsocks, dante)
// started by the test on loopback, to a loopback echo target.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "route/proxy_dial.h"
#include "support/asio_run.h"
#include "support/proxy_peers.h"

namespace tavix::route {
namespace {

namespace asio = boost::asio;
using testsupport::IoRunner;
using namespace std::chrono_literals;

// The default empty user is how the tests ask for a proxy without a username. The password goes to
// roundTrip separately.
model::ProxyConfig realProxy(std::string scheme, uint16_t port, std::string user = "") {
  model::ProxyConfig p;
  p.scheme = std::move(scheme);
  p.host = "127.0.0.1";
  p.port = port;
  p.username = std::move(user);
  return p;
}

// Dials through the proxy, reads the target's banner, then checks that the
// tunnel carries bytes both ways. Returns "ok" or the error text.
std::string roundTrip(IoRunner& io, model::ProxyConfig proxy, std::string password, std::string target,
                      std::string banner, const base::ErrorKind** kindOut = nullptr) {
  struct Out {
    std::string text;
    // Stays null when the tunnel opens, even if the banner or echo is wrong, so a null kind means
    // that the dial itself did not fail.
    const base::ErrorKind* kind = nullptr;
  };
  // Inputs are passed as parameters and not captured, so they live in the coroutine frame across
  // each suspension.
  auto out = io.run([](model::ProxyConfig proxy, std::string password, std::string target,
                       std::string banner) -> asio::awaitable<Out> {
    auto conn = co_await DialProxy(deadlineIn(10s), nullptr, proxy, password, target);
    if (!conn) {
      Out o{conn.error().message()};
      // Finds the matching kind by trying all four and keeps its address, which lets the tests
      // compare pointers to the shared kinds.
      for (const auto* k : {&ErrProxyConnectionFailed, &ErrProxyHandshakeFailed, &ErrProxyAuthenticationFailed,
                            &ErrProxyRejectedDestination}) {
        if (conn.error().is(*k)) o.kind = k;
      }
      co_return o;
    }
    // Sized to the expected banner, since async_read waits until the buffer is full. An empty
    // banner makes this read finish at once.
    std::string got(banner.size(), '\0');
    co_await asio::async_read(*conn, asio::buffer(got), asio::use_awaitable);
    if (got != banner) co_return Out{"banner was " + got};
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await asio::async_write(*conn, asio::buffer(std::string("ping\n")), asio::use_awaitable);
    std::string echo(5, '\0');
    co_await asio::async_read(*conn, asio::buffer(echo), asio::use_awaitable);
    // Only "ok" means that the banner arrived and "ping" came back through the tunnel; other
    // results carry the bytes received, which then show up in the failed comparison.
    co_return Out{echo == "ping\n" ? "ok" : "echo was " + echo};
  }(std::move(proxy), std::move(password), std::move(target), std::move(banner)));
  // Written on each call, with null after a successful dial, so a caller can reuse one variable
  // without keeping an older kind.
  if (kindOut != nullptr) *kindOut = out.kind;
  return out.text;
}

TEST(RealProxies, TinyproxyWithBasicAuth) {
  testsupport::TinyProxy tinyproxy("alice", "s3cret");
  ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.log();
  auto echo = testsupport::startEchoServer("hello\n");
  const std::string target = "127.0.0.1:" + std::to_string(echo->port());
  IoRunner io;
  EXPECT_EQ(roundTrip(io, realProxy("http", tinyproxy.port(), "alice"), "s3cret", target, "hello\n"), "ok");

  // Without credentials tinyproxy asks for them with 407.
  const base::ErrorKind* kind = nullptr;
  // The password is given without a user, so no Authorization header is sent and the proxy has to
  // ask for one.
  EXPECT_EQ(roundTrip(io, realProxy("http", tinyproxy.port()), "s3cret", target, "hello\n", &kind),
            "proxy authentication failed: HTTP 407");
  EXPECT_EQ(kind, &ErrProxyAuthenticationFailed);
  // tinyproxy answers wrong credentials with 401; that is still the
  // proxy's password being refused.
  EXPECT_EQ(roundTrip(io, realProxy("http", tinyproxy.port(), "alice"), "wrong", target, "hello\n", &kind),
            "proxy authentication failed: HTTP 401");
  EXPECT_EQ(kind, &ErrProxyAuthenticationFailed);
}

TEST(RealProxies, TinyproxyReportsAnUnreachableDestination) {
  testsupport::TinyProxy tinyproxy("", "");
  ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.log();
  const testsupport::ClosedPort closedPort;
  const uint16_t closed = closedPort.port();
  IoRunner io;
  const base::ErrorKind* kind = nullptr;
  // The banner is empty because the dial is expected to fail before any target bytes could be
  // read.
  const std::string text =
      roundTrip(io, realProxy("http", tinyproxy.port()), "", "127.0.0.1:" + std::to_string(closed), "", &kind);
  EXPECT_EQ(kind, &ErrProxyRejectedDestination) << text;
  // Only the start of the text is fixed: any 5xx status counts as a refused destination, and the
  // exact code and wording are left to tinyproxy.
  EXPECT_TRUE(text.starts_with("proxy rejected the destination: HTTP 5")) << text;
}

TEST(RealProxies, MicrosocksWithUserAndPassword) {
  testsupport::MicroSocks socks("bob", "hunter2");
  ASSERT_TRUE(socks.ready());
  auto echo = testsupport::startEchoServer("hi\n");
  const std::string target = "127.0.0.1:" + std::to_string(echo->port());
  IoRunner io;
  EXPECT_EQ(roundTrip(io, realProxy("socks5", socks.port(), "bob"), "hunter2", target, "hi\n"), "ok");

  const base::ErrorKind* kind = nullptr;
  // The server accepts the username and password method and then refuses the values, so the error
  // comes from the credential reply.
  EXPECT_EQ(roundTrip(io, realProxy("socks5", socks.port(), "bob"), "wrong", target, "hi\n", &kind),
            "proxy authentication failed: SOCKS5 username or password was rejected");
  EXPECT_EQ(kind, &ErrProxyAuthenticationFailed);

  // With neither user nor password the client offers only the method without authentication, so
  // this fails one step earlier, at method selection.
  EXPECT_EQ(roundTrip(io, realProxy("socks5", socks.port()), "", target, "hi\n", &kind),
            "proxy authentication failed: no acceptable authentication method");
  EXPECT_EQ(kind, &ErrProxyAuthenticationFailed);
}

TEST(RealProxies, DanteWithoutAuthentication) {
  auto echo = testsupport::startEchoServer("dante\n");
  // Chosen before the server starts because its constructor takes the port. Connections to it are
  // answered with "not allowed", a refusal by rule and not by the target.
  const uint16_t blocked = testsupport::freeLoopbackPort();
  testsupport::DanteServer dante(blocked);
  ASSERT_TRUE(dante.ready()) << dante.log();
  IoRunner io;
  // The scheme is in upper case here and in lower case below; both must select SOCKS5.
  EXPECT_EQ(
      roundTrip(io, realProxy("SOCKS5", dante.port()), "", "127.0.0.1:" + std::to_string(echo->port()), "dante\n"),
      "ok");

  const base::ErrorKind* kind = nullptr;
  EXPECT_EQ(roundTrip(io, realProxy("socks5", dante.port()), "", "127.0.0.1:" + std::to_string(blocked), "", &kind),
            "proxy rejected the destination: connection not allowed");
  EXPECT_EQ(kind, &ErrProxyRejectedDestination);
}

TEST(DirectDialer, ConnectsWithKeepAliveAndReportsRefusals) {
  auto echo = testsupport::startEchoServer("x");
  IoRunner io;
  auto dialer = NewDirectDialer(5s);
  auto result = io.run([](Dialer dialer, uint16_t port) -> asio::awaitable<std::string> {
    auto conn = co_await dialer("tcp4", "127.0.0.1:" + std::to_string(port), std::nullopt);
    if (!conn) co_return conn.error().message();
    // Starts at zero so that a failed getsockopt shows up as "keepalive 0" and not as an undefined
    // number.
    int keepIdle = 0;
    socklen_t len = sizeof keepIdle;
    ::getsockopt(conn->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepIdle, &len);
    asio::socket_base::keep_alive keepAlive;
    conn->get_option(keepAlive);
    // Both settings go into one string: the idle time has an effect only while keep-alive is
    // switched on, so the test expects the flag and 30 seconds together.
    co_return std::string(keepAlive.value() ? "keepalive " : "none ") + std::to_string(keepIdle);
  }(dialer, echo->port()));
  EXPECT_EQ(result, "keepalive 30");

  const testsupport::ClosedPort closedPort;
  const uint16_t closed = closedPort.port();
  // The network name is repeated in the error. "tcp6" with an IPv4 address fails because no
  // address of that family fits, not through a refused connect, and an unknown network is reported
  // without the address.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"tcp", "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused"},
      {"tcp6", "dial tcp6 127.0.0.1:" + std::to_string(closed) + ": no suitable address found"},
      {"udp", "dial udp: unknown network udp"},
  };
  for (const auto& [network, text] : failures) {
    auto err = io.run([](Dialer dialer, std::string network, uint16_t port) -> asio::awaitable<std::string> {
      auto conn = co_await dialer(network, "127.0.0.1:" + std::to_string(port), std::nullopt);
      co_return conn ? std::string("connected") : conn.error().message();
    }(dialer, network, closed));
    EXPECT_EQ(err, text);
  }
}

}  // namespace
}  // namespace tavix::route
