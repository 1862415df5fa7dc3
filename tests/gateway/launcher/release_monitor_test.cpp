// The release monitor against a local stand-in of the release site.
#include "gateway/launcher/release_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "gateway/launcher_fixture.h"
#include "support/asio_run.h"
#include "support/proxy_peers.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;

// Builds a whole HTTP/1.1 reply whose Content-Length is counted from the body in bytes:
// answer(404, "{}") announces 2. The reason phrase is always X, so a test can depend on the status
// number alone. Connection: close tells the client that the connection ends with this reply.
std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Collects log lines and lets a test wait for one.
struct LogLines : base::LogSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void writeLine(std::string_view line) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    cv.notify_all();
  }
  // Searches every collected line again on each wake, so a line logged before the call counts too.
  // Gives up with false after a minute.
  bool waitFor(const std::string& part) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] {
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The release site: answers the scripted replies in turn (the last one
// again and again) and records each request's head.
struct ReleaseSite {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> replies;
  std::vector<std::string> requests;
  bool hold = false;      // read the request, then answer nothing
  bool keepOpen = false;  // after the answer, wait for the client to close
  // The callback serves one connection and uses the members through this, so a ReleaseSite must
  // stay where it was built. The server is the last member: it starts after the mutex and queues
  // exist and is destroyed before them.
  testsupport::ScriptedServer server{[this](int fd) {
    const std::string head = testsupport::readUntil(fd, "\r\n\r\n");
    std::string reply;
    bool silent;
    {
      std::lock_guard lock(mu);
      requests.push_back(head);
      silent = hold;
      if (!silent) {
        // A test that does not set hold must script at least one reply, since front() of an empty
        // deque is undefined. With three replies, the third request and those after it get the
        // third.
        reply = replies.front();
        if (replies.size() > 1) replies.pop_front();
      }
    }
    cv.notify_all();
    if (silent) {
      testsupport::waitForClose(fd, 60s);
      return;
    }
    testsupport::writeAll(fd, reply);
    if (keepOpen) testsupport::waitForClose(fd, 60s);
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  bool waitRequests(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return requests.size() >= n; });
  }
};

// An io_context run by its own thread. The members depend on their order: the context comes first,
// then the guard that keeps run() from returning while nothing is queued, then the thread that
// calls run().
struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    // stop() ends run() even when handlers are still pending; the join then has to finish before
    // the context is destroyed.
    io.stop();
    thread.join();
  }
};

// Surrounding blanks go, then one leading v or V, but only if something follows it: "v" stays "v"
// and "vv1" loses just its first letter.
TEST(ReleaseMonitor, NormalisesVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {"  v1.2.3 ", "1.2.3"}, {"V2.0.0", "2.0.0"}, {"v", "v"}, {"1.0", "1.0"}, {" \t ", ""}, {"vv1", "v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeReleaseVersion(in), out) << in;
  EXPECT_EQ(releaseMetadataUrl(" https://example.test/ "), "https://example.test/releases/latest.json");
}

TEST(ReleaseMonitor, FetchReadsTheReleaseDocument) {
  struct Case {
    int status;
    std::string body;
    std::string version;  // empty: an error starting with `error`
    std::string error;
  };
  // tag_name wins over version unless it is blank, so the first case gives 1.4.0 and not 9. The
  // padded document is well-formed JSON and fails through its length alone. In the last case the
  // body holds a usable version, yet the 404 decides.
  const Case cases[] = {
      {200, R"({"tag_name":"  V1.4.0 ","version":"9"})", "1.4.0", ""},
      {200, R"({"tag_name":"","version":"v1.5.0","notes":[1]})", "1.5.0", ""},
      {200, R"({"tag_name":" "})", "", "release metadata does not contain a version"},
      {200, R"({"tag_name":7})", "", "decode release metadata: "},
      {200, R"({"tag_name":"1.0",)", "", "decode release metadata: "},
      {200, R"({"tag_name":"1.0","pad":")" + std::string(70000, 'a') + "\"}", "", "decode release metadata: "},
      {404, R"({"tag_name":"1.0"})", "", "release metadata returned HTTP 404"},
  };
  for (const auto& c : cases) {
    ReleaseSite site;
    site.replies.push_back(answer(c.status, c.body));
    const std::string url = releaseMetadataUrl(site.base());
    auto client = newReleaseHTTPClient(url, {});
    ASSERT_TRUE(client);
    testsupport::IoRunner runner;
    auto got = runner.run(fetchLatestReleaseVersion(**client, url));
    if (c.version.empty()) {
      ASSERT_FALSE(got) << c.body.substr(0, 60);
      // rfind from position 0 compares the start only, so the parser's own wording after the
      // prefix is left open.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.version);
    }
    ASSERT_TRUE(site.waitRequests(1));
    const std::string head = site.requests[0];
    EXPECT_EQ(head.rfind("GET /releases/latest.json HTTP/1.1\r\n", 0), 0u) << head;
    for (const char* h :
         {"Accept: application/json\r\n", "Cache-Control: no-cache\r\n", "User-Agent: Tavix-Manager\r\n"})
      EXPECT_NE(head.find(h), std::string::npos) << h;
  }
}

// A stray answer (a portal's page, a runaway document) is logged every
// quarter of an hour: one short line, whatever the answer holds.
TEST(ReleaseMonitor, ADecodeFailureShowsOnlyTheStartOfTheAnswer) {
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so a cut made at a byte limit can fall
  // inside one; the validUtf8 check below would catch that.
  for (int i = 0; i < 30000; ++i) wide += "版";
  const struct {
    std::string body;
    std::string begins;  // what the line shows of the answer's start
  } cases[] = {
      {"[\"" + std::string(70000, 'a') + "\"]", "answer begins \"[\\\"aaaa"},
      {"<html>\n<body>" + wide, "answer begins \"<html>\\n<body>版版"},
      {std::string(70000, '1'), "answer begins \"1111"},
  };
  for (const auto& c : cases) {
    ReleaseSite site;
    site.replies.push_back(answer(200, c.body));
    const std::string url = releaseMetadataUrl(site.base());
    auto client = newReleaseHTTPClient(url, {});
    ASSERT_TRUE(client);
    testsupport::IoRunner runner;
    auto got = runner.run(fetchLatestReleaseVersion(**client, url));
    ASSERT_FALSE(got);
    const std::string message = got.error().message();
    EXPECT_EQ(message.rfind("decode release metadata: ", 0), 0u) << message.substr(0, 300);
    // The excerpt may grow up to double when characters such as quotes are escaped; the 100 leaves
    // room for the fixed words around it.
    EXPECT_LT(message.size(), 2 * kReleaseBodyExcerptLimit + 100) << message.substr(0, 300);
    EXPECT_NE(message.find(c.begins), std::string::npos) << message;
    EXPECT_TRUE(base::validUtf8(message)) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(ReleaseMonitor, KeepsTheLastVersionThroughFailures) {
  ReleaseSite site;
  // The order matters: one good version, then an HTTP failure, then an oversized answer that
  // repeats for every later refresh.
  site.replies = {answer(200, R"({"tag_name":"v1.4.0"})"), answer(404, "{}"),
                  answer(200, "[\"" + std::string(70000, 'a') + "\"]")};
  auto lines = std::make_shared<LogLines>();
  IoThread io;
  ReleaseMonitor monitor(io.io, {.metadataUrl = releaseMetadataUrl(site.base()), .interval = 1ms});
  EXPECT_EQ(monitor.current(), "");
  monitor.start(base::Logger(lines));
  ASSERT_TRUE(lines->waitFor("[launcher] refresh latest Tavix version: release metadata returned HTTP 404"));
  ASSERT_TRUE(lines->waitFor("[launcher] refresh latest Tavix version: decode release metadata: "));
  EXPECT_EQ(monitor.current(), "1.4.0");
  EXPECT_TRUE(monitor.stop(std::chrono::steady_clock::now() + 60s));
  const size_t seen = site.requests.size();
  monitor.start(base::Logger(lines));  // once only
  EXPECT_EQ(monitor.current(), "1.4.0");
  EXPECT_EQ(site.requests.size(), seen);
}

// An ordinary release site keeps its connections alive. Parked in the
// client's pool, one would keep the launcher's io_context, and so the
// process, running for the pool's idle minute after the launcher stopped.
TEST(ReleaseMonitor, StopLeavesNoWorkBehindWhenTheSiteKeepsItsConnection) {
  ReleaseSite site;
  site.keepOpen = true;
  const std::string body = R"({"tag_name":"v2.1.0"})";
  // Written by hand because answer() adds Connection: close. Without that header HTTP/1.1 keeps
  // the connection open, which is the case wanted here.
  site.replies.push_back("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  auto lines = std::make_shared<LogLines>();
  boost::asio::io_context io;
  ReleaseMonitor monitor(io, {.metadataUrl = releaseMetadataUrl(site.base())});
  monitor.start(base::Logger(lines));
  // No work guard: the context ends as soon as nothing waits on it.
  auto ran = std::async(std::launch::async, [&io] { io.run(); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (monitor.current().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(monitor.current(), "2.1.0");
  // Nothing reuses the connection before it expires: it is closed once
  // the version is read.
  ASSERT_TRUE(site.server.waitFinished(1, 30s));
  EXPECT_TRUE(monitor.stop(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(ran.wait_for(30s), std::future_status::ready);
  // The future from std::async waits in its destructor for run() to return, so a context that
  // still has work is stopped here; otherwise the failed test would hang.
  if (ran.wait_for(0s) != std::future_status::ready) io.stop();
  EXPECT_TRUE(lines->all().empty()) << lines->all().front();
}

TEST(ReleaseMonitor, StopDuringAFetchLogsNothing) {
  ReleaseSite site;
  site.hold = true;
  auto lines = std::make_shared<LogLines>();
  IoThread io;
  ReleaseMonitor monitor(io.io, {.metadataUrl = releaseMetadataUrl(site.base())});
  monitor.start(base::Logger(lines));
  // Stopping only after the request has arrived makes sure that a fetch is really under way.
  ASSERT_TRUE(site.waitRequests(1));
  EXPECT_TRUE(monitor.stop(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(lines->all().empty()) << lines->all().front();
  EXPECT_EQ(monitor.current(), "");
}

}  // namespace
}  // namespace tavix::gateway
