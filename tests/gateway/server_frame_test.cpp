/*
 * Tests the life of the launcher server: creation, listening, serving and shutdown. Most cases
 * build a server over a store of their own with Unstarted and drive it by hand, while those that
 * need a running one use LauncherFixture and a raw client socket. The order of calls matters,
 * since serve() fails until listen() has succeeded. The last test goes one level down and runs an
 * HttpServer on its own io_context, with a handler that does not answer, to watch a shutdown reach
 * its deadline.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/launcher_fixture.h"

namespace tavix::gateway {
namespace {

using testing::LauncherFixture;
using testing::RawClient;

Environment quietEnv() {
  Environment env;
  env.logger = testing::quietLogger();
  return env;
}

// A server over a store of its own that is not listening yet.
struct Unstarted {
  // The folder must come before the store, because members are initialized in order and the store
  // opens inside it.
  tavix::testing::TempDir dir;
  std::shared_ptr<store::Store> store = testing::openTestStore(dir.sub("data"));
  // Can be called repeatedly. Every server made from the same instance shares its store.
  base::Result<std::unique_ptr<Server>> make(Environment env = quietEnv(), const std::vector<Option>& options = {}) {
    return Server::create(store, nullptr, nullptr, {}, std::move(env), options);
  }
};

// Refuses every request for random bytes, so creating a server must fail and pass this message on
// unchanged.
class FailingRandom : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t) override { return base::failMsg("entropy source unavailable"); }
};

TEST(ServerFrame, AddressesBeforeAndAfterListen) {
  Unstarted u;
  auto s = u.make();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->address(), "");
  EXPECT_EQ((*s)->appURL(), "");
  auto served = (*s)->serve();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "launcher server is not listening");

  // An empty address means loopback with a port chosen by the system.
  ASSERT_TRUE((*s)->listen(""));
  const std::string addr = (*s)->address();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u);
  const std::string port = addr.substr(10);
  EXPECT_NE(port, "0");
  EXPECT_EQ((*s)->appURL(), "http://app.tavix.localhost:" + port + "/");
  EXPECT_TRUE((*s)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
}

TEST(ServerFrame, ListensOnLoopbackOnly) {
  Unstarted u;
  // Wildcards, a LAN address, a host name, a missing port and an out-of-range port are all refused
  // with the same prefix, so callers see one kind of error.
  for (const char* addr :
       {"0.0.0.0:0", "192.168.1.10:0", ":0", "[::]:0", "example.com:80", "127.0.0.1", "127.0.0.1:99999"}) {
    auto s = u.make();
    ASSERT_TRUE(s);
    auto st = (*s)->listen(addr);
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().message().rfind("listen on launcher address: ", 0), 0u) << st.error().message();
  }
  for (const char* addr : {" 127.0.0.1:0 ", "127.1.2.3:0", "[::1]:0"}) {
    auto s = u.make();
    ASSERT_TRUE(s);
    auto st = (*s)->listen(addr);
    // ::1 may be missing on a machine without IPv6; anything else must work.
    if (std::string(addr) == "[::1]:0" && !st) continue;
    EXPECT_TRUE(st) << addr << ": " << (st ? "" : st.error().message());
  }
}

TEST(ServerFrame, PortInUseIsReported) {
  // The fixture is already listening and keeps its port taken until the test ends.
  LauncherFixture f;
  Unstarted u;
  auto s = u.make();
  ASSERT_TRUE(s);
  auto st = (*s)->listen("127.0.0.1:" + std::to_string(f.port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("listen on launcher address: ", 0), 0u);
}

TEST(ServerFrame, NewFailsWithTheRandomSourceAndTheFirstFailingOption) {
  Environment env = quietEnv();
  env.random = std::make_shared<FailingRandom>();
  Unstarted u;
  auto s = u.make(std::move(env));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "entropy source unavailable");

  std::vector<int> ran;
  // Records its number when run, so the list shows which options ran and in what order.
  auto okOption = [&](int n) {
    return Option([&ran, n](Server&) -> base::Status {
      ran.push_back(n);
      return {};
    });
  };
  Option failing = [&ran](Server&) -> base::Status {
    ran.push_back(2);
    return base::failMsg("cache folder unusable");
  };
  auto s2 = u.make(quietEnv(), {okOption(1), failing, okOption(3)});
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "cache folder unusable");
  // Options run in order and stop at the first failure, so 3 never appears.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ServerFrame, HelpersHandOutStableMutexesAndTokens) {
  Unstarted u;
  auto s = u.make();
  ASSERT_TRUE(s);
  Server& server = **s;
  const std::string a(32, 'a'), b(32, 'b');
  // The same id must give the same mutex on each call, otherwise two callers would not exclude
  // each other. Sign-in and status refresh keep separate mutexes for one id, so holding one does
  // not block the other.
  EXPECT_EQ(server.servers().signIn().loginMutex(a), server.servers().signIn().loginMutex(a));
  EXPECT_NE(server.servers().signIn().loginMutex(a), server.servers().signIn().loginMutex(b));
  EXPECT_NE(server.servers().signIn().loginMutex(a), server.servers().statusRefresh().refreshMutex(a));
  EXPECT_EQ(server.servers().statusRefresh().refreshMutex(b), server.servers().statusRefresh().refreshMutex(b));
  auto t1 = server.randomToken(32), t2 = server.randomToken(32);
  ASSERT_TRUE(t1 && t2);
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(t1->size(), 43u);
  EXPECT_NE(*t1, *t2);
}

TEST(ServerFrame, ServeReturnsSuccessAfterShutdownAndIdleConnectionsClose) {
  LauncherFixture f;
  RawClient idle(f.port());
  // A complete exchange first, so the server knows the connection and it is idle, not merely
  // waiting to be accepted.
  EXPECT_EQ(idle.roundTrip(testing::get("/", f.appHost())).status, 200);
  // The keep-alive connection is idle now; shutdown closes it at once.
  auto st = f.stop(std::chrono::milliseconds(3000));
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  EXPECT_TRUE(f.served());
  EXPECT_TRUE(idle.serverClosed());
  // Nothing listens any more.
  EXPECT_THROW(RawClient(f.port()), std::exception);
}

// A handler that never answers on its own, to see shutdown cut it.
class StuckHandler : public http::HttpHandler {
 public:
  asio::awaitable<void> serveHttp(http::Exchange& ex) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The cut closes the socket; a read then fails and the handler ends.
    beast::flat_buffer b;
    char c;
    // Waits for a byte the client never sends. Only a closed socket ends the read, and as_tuple
    // turns that error into a value, so the coroutine finishes without throwing.
    co_await ex.stream().async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  }
};

TEST(ServerFrame, ShutdownCutsActiveConnectionsAtTheDeadline) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port has to be read now, because the acceptor is moved into the server below.
  const auto port = a.local_endpoint().port();
  StuckHandler handler;
  http::HttpServer server(io, std::move(a), handler, http::HttpLimits{});
  // Must come before the thread starts, since io.run() returns at once when there is no work.
  server.start();
  std::thread t([&] { io.run(); });
  RawClient c(port);
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Gives the request time to reach the handler. Without the pause, shutdown might find a
  // connection that is not active yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto st = server.shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  // Shutdown reports failure because it had to cut a connection when the 200 ms ran out.
  EXPECT_FALSE(st);
  EXPECT_TRUE(c.serverClosed());
  t.join();  // every coroutine has ended: io.run() returns by itself
}

}  // namespace
}  // namespace tavix::gateway
