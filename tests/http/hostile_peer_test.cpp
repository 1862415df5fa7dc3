// What one peer of the listener can hold or break: a handler that throws,
// a body that stops arriving, more connections than the cap, headers that
// never end, and a process out of descriptors. Each ends at most the peer's
// own request; the listener goes on answering.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/http_fixture.h"
#include "http/io_threads.h"
#include "http/reply_text.h"

namespace tavix::http {
namespace {

using testing::HandlerServer;
using testing::RawClient;

class PeerHandler : public HttpHandler {
 public:
  asio::awaitable<void> serveHttp(Exchange& ex) override {
    if (ex.path() == "/throw") throw std::length_error("field value too large");
    if (ex.path() == "/throw-late") {
      if (!co_await ex.beginStream(beast::http::status::ok, std::nullopt)) co_return;
      if (!co_await ex.writeBody(asio::buffer(std::string_view("part\n")))) co_return;
      throw std::runtime_error("broken while streaming");
    }
    if (ex.path() == "/body") {
      auto body = co_await ex.body().read();
      if (!body) {
        {
          std::lock_guard lock(mu);
          bodyFailure = body.error().message();
        }
        co_await http::replyText(ex, beast::http::status::bad_request, body.error().message());
        co_return;
      }
      co_await http::replyText(ex, beast::http::status::ok, std::to_string(body->size()));
      co_return;
    }
    if (ex.path() == "/hold") {
      // Busy with its answer until the page goes away.
      if (!co_await ex.beginStream(beast::http::status::ok, std::nullopt)) co_return;
      if (!co_await ex.writeBody(asio::buffer(std::string_view("held\n")))) co_return;
      co_await ex.stream().socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      ex.closeAfterReply();
      co_return;
    }
    co_await http::replyText(ex, beast::http::status::ok, "ok");
  }

  std::string failure() {
    std::lock_guard lock(mu);
    return bodyFailure;
  }

 private:
  std::mutex mu;
  std::string bodyFailure;
};

TEST(HostilePeer, AHandlerThatThrowsEndsOnlyItsOwnRequest) {
  HandlerServer<PeerHandler> s;
  {
    RawClient c(s.port());
    const auto r = c.roundTrip(testing::get("/throw", "h"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(c.serverClosed());
  }
  {
    // The answer had begun: the page learns of the failure by the cut.
    RawClient c(s.port());
    c.send(testing::get("/throw-late", "h"));
    const std::string raw = c.readAll();
    EXPECT_NE(raw.find("part"), std::string::npos);
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream must not look complete";
  }
  RawClient after(s.port());
  EXPECT_EQ(after.roundTrip(testing::get("/", "h")).status, 200);
  EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.openConnections == 1; }));
}

TEST(HostilePeer, AThrowingHandlerOnANetworkThreadLeavesTheThreadRunning) {
  asio::io_context main(1);
  IoThreads threads(main);
  threads.prepare(2);
  std::thread runner([&] { threads.run(); });
  std::vector<std::future<void>> ran;
  for (int i = 0; i < 2; ++i) {
    // The same turn order hands out each context once.
    auto& io = threads.next();
    asio::post(io, [] { throw std::length_error("field value too large"); });
    auto done = std::make_shared<std::promise<void>>();
    ran.push_back(done->get_future());
    asio::post(io, [done] { done->set_value(); });
  }
  for (auto& f : ran) EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  threads.release();
  runner.join();
}

std::string partialBody(std::string_view path, size_t declared, std::string_view sent) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(declared) +
         "\r\n\r\n" + std::string(sent);
}

TEST(HostilePeer, ABodyThatStopsArrivingEndsItsRequest) {
  HttpLimits limits;
  limits.bodyIdle = std::chrono::milliseconds(300);
  HandlerServer<PeerHandler> s(limits);
  RawClient c(s.port());
  c.send(partialBody("/body", 100, "only ten b"));
  const std::string raw = c.readAll();  // returns once the server has cut the connection
  EXPECT_EQ(raw.find("200 OK"), std::string::npos);
  // The handler notes its failure after the cut the client saw.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.handler().failure().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_NE(s.handler().failure().find("timeout"), std::string::npos) << s.handler().failure();
  EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.openConnections == 0; }));
}

TEST(HostilePeer, AnUploadThatKeepsMovingOutlastsTheIdleLimit) {
  HttpLimits limits;
  limits.bodyIdle = std::chrono::milliseconds(1500);
  HandlerServer<PeerHandler> s(limits);
  RawClient c(s.port());
  constexpr int kPieces = 10;
  c.send(partialBody("/body", kPieces, ""));
  // Ten pieces a quarter of the limit apart: the whole upload takes longer
  // than the limit, no pause comes near it.
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    c.send("x");
  }
  const auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.msg.body(), "10\n");
}

// The wait for a next request is bounded by its own limit, also when the
// limit of a connection's first request, which came at once, is longer.
TEST(HostilePeer, AKeptAliveConnectionEndsAtTheIdleLimit) {
  HttpLimits limits;
  limits.readHeader = std::chrono::seconds(120);
  limits.idle = std::chrono::milliseconds(200);
  HandlerServer<PeerHandler> s(limits);
  RawClient c(s.port());
  EXPECT_EQ(c.roundTrip(testing::get("/", "h")).status, 200);
  EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.openConnections == 0; }));
  EXPECT_TRUE(c.serverClosed());
}

HttpLimits capped(size_t connections) {
  HttpLimits limits;
  limits.maxConnections = connections;
  limits.readHeader = std::chrono::seconds(120);
  limits.bodyIdle = std::chrono::seconds(120);
  return limits;
}

// A connection busy with its answer, and one whose body stopped arriving.
struct BusyAndStalled {
  RawClient busy;
  RawClient body;
  explicit BusyAndStalled(HandlerServer<PeerHandler>& s) : busy(s.port()), body(s.port()) {
    busy.send(testing::get("/hold", "h"));
    EXPECT_NE(busy.readUntil("held").find("held"), std::string::npos);
    body.send(partialBody("/body", 100, "ten bytes."));
    EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.bodiesWaiting == 1; }));
  }
};

TEST(HostilePeer, AtTheCapAStalledBodyMakesRoomAndABusyAnswerStays) {
  HandlerServer<PeerHandler> s(capped(2));
  BusyAndStalled open(s);
  RawClient page(s.port());
  EXPECT_EQ(page.roundTrip(testing::get("/", "h", "Connection: close\r\n")).status, 200);
  EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.shedConnections == 1; }));
  EXPECT_TRUE(open.body.serverClosed());
  EXPECT_EQ(s.stats().shedConnections, 1u);
}

TEST(HostilePeer, AtTheCapAnUnfinishedHeaderGoesBeforeAStalledBody) {
  HandlerServer<PeerHandler> s(capped(3));
  BusyAndStalled open(s);
  RawClient header(s.port());
  const std::string half = "GET / HTTP/1.1\r\nHost: h\r\nX-Unfinished: yes";
  header.send(half);
  ASSERT_TRUE(s.waitFor([&](const HttpServerStats& st) { return st.pendingHeaderBytes == half.size(); }));

  RawClient page(s.port());
  EXPECT_EQ(page.roundTrip(testing::get("/", "h", "Connection: close\r\n")).status, 200);
  EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.shedConnections == 1; }));
  EXPECT_TRUE(header.serverClosed());
  EXPECT_EQ(s.stats().shedConnections, 1u);
  EXPECT_EQ(s.stats().bodiesWaiting, 1u);
}

TEST(HostilePeer, UnfinishedHeadersShareOneBudget) {
  HttpLimits limits;
  limits.maxHeaderBytes = 60 * 1024;
  limits.maxPendingHeaderBytes = 64 * 1024;
  limits.readHeader = std::chrono::seconds(120);
  HandlerServer<PeerHandler> s(limits);

  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(40 * 1024, 'a');
  RawClient first(s.port());
  first.send(start);
  ASSERT_TRUE(s.waitFor([&](const HttpServerStats& st) { return st.pendingHeaderBytes == start.size(); }));

  // Each header is within its own limit; together they are not.
  RawClient second(s.port());
  second.trySend(start);
  EXPECT_EQ(second.read().status, 431);

  first.send("\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first.read().status, 200);
  EXPECT_TRUE(s.waitFor([](const HttpServerStats& st) { return st.pendingHeaderBytes == 0; }));
}

// Takes every free descriptor of the process (under a lowered limit).
std::vector<int> takeAllDescriptors() {
  std::vector<int> taken;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  return taken;
}

void release(std::vector<int>& fds, size_t count) {
  for (size_t i = 0; i < count && !fds.empty(); ++i) {
    ::close(fds.back());
    fds.pop_back();
  }
}

TEST(HostilePeer, OutOfDescriptorsTheListenerWaitsServesAndRecovers) {
  HttpLimits limits;
  limits.acceptBackoff = std::chrono::milliseconds(20);
  limits.maxAcceptBackoff = std::chrono::milliseconds(200);
  HandlerServer<PeerHandler> s(limits);
  RawClient open(s.port());
  ASSERT_EQ(open.roundTrip(testing::get("/", "h")).status, 200);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Whatever happens below, the process gets its descriptors back.
  struct Restore {
    rlimit limit;
    std::vector<int>& fds;
    ~Restore() {
      release(fds, fds.size());
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{old, fillers};
  // The listener logs when an accept fails. The sanitizers' type check of
  // that first call through a log sink opens a pipe to probe memory, which
  // a process without descriptors cannot; one line logged now settles the
  // check while descriptors remain.
  base::Logger().log("hostile peer test: the process runs out of descriptors now");
  // The late client's descriptors are its own before the process runs out.
  RawClient late(s.port(), false);
  fillers = takeAllDescriptors();
  ASSERT_FALSE(fillers.empty());
  late.connect();

  // The connection waits in the backlog; each failed accept is followed by
  // a growing pause instead of an immediate retry. A descriptor that the
  // process frees meanwhile is taken at once, so the listener finds none.
  ASSERT_TRUE(s.waitFor([&](const HttpServerStats& st) {
    auto more = takeAllDescriptors();
    fillers.insert(fillers.end(), more.begin(), more.end());
    return st.failedAccepts >= 1;
  }));
  const auto seen = s.stats().failedAccepts;
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.waitFor([&](const HttpServerStats& st) { return st.failedAccepts >= seen + 3; }));
  // At least two full pauses (40 ms and 80 ms) lie between these looks.
  EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(120));

  // The open connection is served meanwhile.
  EXPECT_EQ(open.roundTrip(testing::get("/", "h")).status, 200);

  // With descriptors free again the waiting connection is taken by itself.
  release(fillers, fillers.size());
  EXPECT_EQ(late.roundTrip(testing::get("/", "h")).status, 200);
}

}  // namespace
}  // namespace tavix::http
