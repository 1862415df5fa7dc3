// The proxy's own connections to the remote.
#include "gateway/workspace/proxy/proxy_upstream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace tavix::gateway {
namespace {

// A request body goes out in writes after its head; with Nagle's rule on,
// a small one waits for the remote's delayed acknowledgement of the head.
TEST(ProxyUpstream, ItsConnectionsSendSmallWritesAtOnce) {
  asio::io_context io;
  // The kernel completes the handshake on the listener's backlog.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto transport = linkclient::Transport::create({});
  ASSERT_TRUE(transport);
  ProxyUpstream upstream(*transport, UpstreamLimits{});
  auto url = linkclient::parseHttpUrl("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/");
  ASSERT_TRUE(url);

  std::optional<bool> noDelay;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await upstream.acquire(*url, true);
        if (!conn) {
          failure = conn.error().message();
          co_return;
        }
        asio::ip::tcp::no_delay option;
        (*conn)->socket().get_option(option);
        noDelay = option.value();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(noDelay) << failure;
  EXPECT_TRUE(*noDelay);
}

}  // namespace
}  // namespace tavix::gateway
