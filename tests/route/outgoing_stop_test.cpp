// The shutdown's stop of outgoing work: a bounded socket operation waiting
// on a silent peer ends at the first stop whether or not it has a deadline,
// work started after that stop runs until the second, and after the second
// nothing starts.
#include "base/outgoing_stop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "route/bounded_io.h"

namespace tavix::route {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on loopback whose far end never writes.
struct SilentPair {
  explicit SilentPair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  tcp::socket near;
  tcp::socket far;
};

// Starts a read of one byte from the silent peer; *ended holds its error
// once it completes.
void readOne(asio::io_context& io, tcp::socket& sock, Deadline deadline,
             std::optional<boost::system::error_code>* ended) {
  asio::co_spawn(
      io,
      [&sock, deadline, ended]() -> asio::awaitable<void> {
        static char byte;
        auto [ec, n] = co_await readFull(sock, asio::buffer(&byte, 1), deadline);
        *ended = ec;
      },
      asio::detached);
}

// Runs the context for a while, also after it ran out of work before.
void spin(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

// Runs the context until the condition holds; a safety limit only.
bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) spin(io, std::chrono::milliseconds(20));
  return done();
}

TEST(OutgoingStop, EndsWaitsInFlightThenRefusesNewOnes) {
  asio::io_context io;
  SilentPair a(io), b(io), c(io);
  std::optional<boost::system::error_code> noDeadline, farDeadline, later, refused;
  readOne(io, a.near, std::nullopt, &noDeadline);
  readOne(io, b.near, deadlineIn(std::chrono::hours(1)), &farDeadline);
  spin(io, std::chrono::milliseconds(50));
  EXPECT_FALSE(noDeadline || farDeadline);

  base::stopOutgoing(io, false);
  ASSERT_TRUE(runUntil(io, [&] { return noDeadline && farDeadline; }));
  EXPECT_EQ(*noDeadline, asio::error::operation_aborted);
  EXPECT_EQ(*farDeadline, asio::error::operation_aborted);

  // Started after the first stop: it waits, until the second one.
  readOne(io, c.near, std::nullopt, &later);
  spin(io, std::chrono::milliseconds(50));
  EXPECT_FALSE(later);
  base::stopOutgoing(io, true);
  ASSERT_TRUE(runUntil(io, [&] { return later.has_value(); }));
  EXPECT_EQ(*later, asio::error::operation_aborted);

  // After it, nothing starts: the peer's byte is there, and still unread.
  asio::write(a.far, asio::buffer("x", 1));
  readOne(io, a.near, std::nullopt, &refused);
  ASSERT_TRUE(runUntil(io, [&] { return refused.has_value(); }));
  EXPECT_EQ(*refused, asio::error::operation_aborted);
  EXPECT_EQ(a.near.available(), 1u);
}

TEST(OutgoingStop, EachContextStopsOnItsOwn) {
  asio::io_context stopped, running;
  SilentPair a(stopped), b(running);
  std::optional<boost::system::error_code> onStopped, onRunning;
  readOne(stopped, a.near, std::nullopt, &onStopped);
  readOne(running, b.near, std::nullopt, &onRunning);
  spin(stopped, std::chrono::milliseconds(20));
  spin(running, std::chrono::milliseconds(20));
  base::stopOutgoing(stopped, true);
  ASSERT_TRUE(runUntil(stopped, [&] { return onStopped.has_value(); }));
  // The other context's read still gets its byte.
  asio::write(b.far, asio::buffer("y", 1));
  ASSERT_TRUE(runUntil(running, [&] { return onRunning.has_value(); }));
  EXPECT_FALSE(*onRunning);
}

}  // namespace
}  // namespace tavix::route
