// The release monitor against a local stand-in of the release site.
#include "gateway/launcher/release_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gateway/launcher_fixture.h"
#include "support/asio_run.h"
#include "support/proxy_peers.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;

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
  bool hold = false;  // read the request, then answer nothing
  testsupport::ScriptedServer server{[this](int fd) {
    const std::string head = testsupport::readUntil(fd, "\r\n\r\n");
    std::string reply;
    bool silent;
    {
      std::lock_guard lock(mu);
      requests.push_back(head);
      silent = hold;
      if (!silent) {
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
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  bool waitRequests(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return requests.size() >= n; });
  }
};

struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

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

TEST(ReleaseMonitor, KeepsTheLastVersionThroughFailures) {
  ReleaseSite site;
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

TEST(ReleaseMonitor, StopDuringAFetchLogsNothing) {
  ReleaseSite site;
  site.hold = true;
  auto lines = std::make_shared<LogLines>();
  IoThread io;
  ReleaseMonitor monitor(io.io, {.metadataUrl = releaseMetadataUrl(site.base())});
  monitor.start(base::Logger(lines));
  ASSERT_TRUE(site.waitRequests(1));
  EXPECT_TRUE(monitor.stop(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(lines->all().empty()) << lines->all().front();
  EXPECT_EQ(monitor.current(), "");
}

}  // namespace
}  // namespace tavix::gateway
