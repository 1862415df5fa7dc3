// Descriptors that a program the launcher starts (the web view's helper
// processes) must not inherit: the listener, the connections it accepts and
// those the dialer makes.
#include "route/close_on_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "route/dialer.h"
#include "support/asio_run.h"

namespace tavix::route {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// On failure the error text is set and the socket not yet obtained stays empty. The accepted end
// is filled last, so its presence implies the dialled one.
struct Ends {
  std::optional<tcp::socket> dialled;
  std::optional<tcp::socket> accepted;
  tcp::endpoint peer;
  std::string error;
};

// The target is taken by value so that the coroutine frame owns it across suspensions. The
// acceptor is a reference and must outlive the run.
asio::awaitable<Ends> connectBothEnds(tcp::acceptor& acceptor, std::string target) {
  Ends ends;
  // Dialling can finish before the accept begins: the listener is already listening, and the
  // kernel completes the handshake and queues the connection.
  auto dialled = co_await NewDirectDialer(5s)("tcp", target, deadlineIn(5s));
  if (!dialled) {
    ends.error = dialled.error().message();
    co_return ends;
  }
  ends.dialled.emplace(std::move(*dialled));
  auto [ec, accepted] = co_await acceptCloseOnExec(acceptor, co_await asio::this_coro::executor, ends.peer);
  if (ec) {
    ends.error = ec.message();
    co_return ends;
  }
  ends.accepted.emplace(std::move(accepted));
  co_return ends;
}

TEST(CloseOnExec, ListenerAcceptedAndDialledSocketsAreNotInherited) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    testsupport::IoRunner io;
    const auto address = asio::ip::make_address(loopback);
    tcp::acceptor acceptor(io.io());
    ASSERT_FALSE(openCloseOnExec(acceptor, tcp::endpoint(address, 0).protocol()));
    // Port 0 lets the system pick a free port, which is read back from local_endpoint for the dial
    // target.
    acceptor.bind({address, 0});
    acceptor.listen();
    EXPECT_TRUE(closeOnExec(acceptor.native_handle())) << loopback;
    // An IPv6 address needs brackets so that its colons are not mistaken for the one before the
    // port, as in "[::1]:8080".
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    auto ends = io.run(connectBothEnds(acceptor, host + ":" + std::to_string(acceptor.local_endpoint().port())));
    ASSERT_TRUE(ends.accepted) << loopback << ": " << ends.error;
    EXPECT_TRUE(closeOnExec(ends.dialled->native_handle())) << loopback;
    EXPECT_TRUE(closeOnExec(ends.accepted->native_handle())) << loopback;
    // The peer's address comes with the connection, as async_accept gives it.
    EXPECT_EQ(ends.peer, ends.dialled->local_endpoint()) << loopback;
    EXPECT_EQ(ends.accepted->remote_endpoint(), ends.dialled->local_endpoint()) << loopback;
  }
}

TEST(CloseOnExec, AcceptOnAClosedListenerEnds) {
  testsupport::IoRunner io;
  tcp::acceptor acceptor(io.io());
  ASSERT_FALSE(openCloseOnExec(acceptor, tcp::v4()));
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
  // The lambda captures nothing and takes the acceptor as a parameter, so the coroutine does not
  // depend on the lambda object staying alive.
  auto ec = io.run([](tcp::acceptor& acceptor) -> asio::awaitable<boost::system::error_code> {
    auto executor = co_await asio::this_coro::executor;
    // Posting queues the close instead of running it inside this call, which lets the coroutine go
    // on to the accept.
    asio::post(executor, [&acceptor] { acceptor.close(); });
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptCloseOnExec(acceptor, executor, peer);
    co_return ec;
  }(acceptor));
  // Either code is a proper end: aborted if the accept was already waiting when the listener
  // closed, bad descriptor if it met a closed one.
  EXPECT_TRUE(ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) << ec.message();
}

}  // namespace
}  // namespace tavix::route
