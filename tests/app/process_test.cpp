// The launcher as a whole process, the way the README starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_dir.h"
#include "support/proxy_peers.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Process {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // and its standard error

  static Process start(const std::string& home, const std::string& addr,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
    Process p;
    p.pid = fork();
    if (p.pid == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      // Only what the launcher opens itself is left above standard error.
      close_range(3, ~0U, 0);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("TAVIX_MANAGER_ADDR", addr.c_str(), 1);
      // Headless, whatever desktop the test runs on.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execl(TAVIX_LAUNCHER_BIN, TAVIX_LAUNCHER_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    p.out = outPipe[0];
    p.err = errPipe[0];
    return p;
  }
  std::string readLine() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string readErr() {
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    close(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// One request on a connection of its own; the whole answer, head included.
std::string sendRequest(unsigned short port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(sock, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string apiCall(unsigned short port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& cookie = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: app.tavix.localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return sendRequest(port, req + "\r\n" + body);
}

unsigned short portOf(const std::string& url) {
  return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Milliseconds between the log lines holding `from` and `to` (their stamps
// read "YYYY/MM/DD HH:MM:SS.micro "); -1 when one is missing.
long long millisBetween(const std::string& log, const std::string& from, const std::string& to) {
  auto stamp = [&log](const std::string& text) -> long long {
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    const size_t line = log.rfind('\n', at);
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 26);
    int y, mo, d, h, mi, sec;
    long micro;
    if (std::sscanf(head.c_str(), "%d/%d/%d %d:%d:%d.%ld", &y, &mo, &d, &h, &mi, &sec, &micro) != 7) return -1;
    return ((static_cast<long long>(d) * 24 + h) * 3600 + mi * 60 + sec) * 1000 + micro / 1000;
  };
  const long long a = stamp(from), b = stamp(to);
  return a < 0 || b < 0 ? -1 : b - a;
}

// Descriptors of the process above standard error that a program it starts
// would inherit (no O_CLOEXEC among the flags in fdinfo), with what they are.
std::vector<std::string> inheritableDescriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (std::stoi(name) <= 2) continue;
    std::ifstream info(entry.path());
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    if (flags.empty()) continue;  // closed meanwhile
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0) continue;
    std::error_code ec;
    found.push_back(name + " -> " +
                    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + name, ec).string());
  }
  return found;
}

// An ordinary release site: it answers with a length and keeps the
// connection open for the next request, until the client closes it.
struct KeepAliveReleaseSite {
  std::atomic<int> requests{0};
  tavix::testsupport::ScriptedServer server{[this](int fd) {
    // No time limit of its own: the connection lasts as long as the client
    // keeps it (or until the site goes).
    const timeval forever{};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    for (;;) {
      const std::string head = tavix::testsupport::readUntil(fd, "\r\n\r\n");
      if (head.find("\r\n\r\n") == std::string::npos) return;
      ++requests;
      const std::string body = R"({"tag_name":"v3.2.1"})";
      tavix::testsupport::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

std::string fetch(unsigned short port, const std::string& host, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  std::string answer;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(LauncherProcess, ServesThePageAndStopsOnSigterm) {
  tavix::testing::TempDir home;
  auto p = Process::start(home.path(), "  127.0.0.1:0 ");
  const std::string url = p.readLine();
  ASSERT_EQ(url.rfind("http://app.tavix.localhost:", 0), 0u) << url;
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string page = fetch(port, "app.tavix.localhost:" + std::to_string(port), "/");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_EQ(fetch(port, "127.0.0.1:" + std::to_string(port), "/").rfind("HTTP/1.1 421", 0), 0u);

  // A second launcher on the same data directory refuses to start.
  auto second = Process::start(home.path(), "127.0.0.1:0");
  const std::string secondErr = second.readErr();
  EXPECT_NE(second.wait(), 0);
  EXPECT_NE(secondErr.find("launcher state is in use by another process"), std::string::npos) << secondErr;

  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Right after start, threads that libraries started before main are still
// about, with nothing blocked; the signal must still end the run in order.
TEST(LauncherProcess, ASigtermRightAfterStartEndsTheRunInOrder) {
  tavix::testing::TempDir home;
  auto p = Process::start(home.path(), "127.0.0.1:0");
  const std::string url = p.readLine();
  ASSERT_EQ(url.rfind("http://app.tavix.localhost:", 0), 0u) << url;
  kill(p.pid, SIGTERM);
  const std::string err = p.readErr();
  EXPECT_EQ(p.wait(), 0) << err;
  EXPECT_NE(err.find("signal 15 received, shutting down"), std::string::npos) << err;
  EXPECT_NE(err.find("main return"), std::string::npos) << err;
}

// With the release site keeping its connection, a quit still ends the
// process within the shutdown deadline (it used to wait out the idle
// connection's minute), and a start right after it runs. Meanwhile nothing
// the launcher holds open is inherited by a program it starts.
TEST(LauncherProcess, QuitsPromptlyWhileTheReleaseSiteKeepsItsConnection) {
  tavix::testing::TempDir home;
  KeepAliveReleaseSite site;
  auto p = Process::start(home.path(), "127.0.0.1:0", {{"TAVIX_RELEASE_URL", site.base()}});
  const std::string url = p.readLine();
  ASSERT_EQ(url.rfind("http://app.tavix.localhost:", 0), 0u) << url;
  const unsigned short port = portOf(url);

  const std::string setup = apiCall(port, "POST", "/api/pin/setup", R"({"pin":"pin123456","confirm":"pin123456"})");
  const size_t cookieAt = setup.find("Set-Cookie: ");
  ASSERT_NE(cookieAt, std::string::npos) << setup;
  const std::string cookie = setup.substr(cookieAt + 12, setup.find(';', cookieAt) - cookieAt - 12);
  // The version read shows that the fetch ended and its connection was
  // handed back.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string dashboard;
  while (std::chrono::steady_clock::now() < until) {
    dashboard = apiCall(port, "GET", "/api/dashboard", "", cookie);
    if (dashboard.find("\"latest_version\":\"3.2.1\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(dashboard.find("\"latest_version\":\"3.2.1\""), std::string::npos) << dashboard;
  EXPECT_EQ(site.requests.load(), 1);

  // A page connection stays open while the descriptors are looked at.
  asio::io_context io;
  asio::ip::tcp::socket page(io);
  page.connect({asio::ip::make_address("127.0.0.1"), port});
  const auto inheritable = inheritableDescriptors(p.pid);
  EXPECT_TRUE(inheritable.empty()) << ::testing::PrintToString(inheritable);
  page.close();

  kill(p.pid, SIGTERM);
  const std::string err = p.readErr();
  EXPECT_EQ(p.wait(), 0) << err;
  const long long took = millisBetween(err, "signal 15 received", "process exit");
  EXPECT_GE(took, 0) << err;
  EXPECT_LT(took, 6500) << err;

  auto again = Process::start(home.path(), "127.0.0.1:0", {{"TAVIX_RELEASE_URL", site.base()}});
  const std::string againUrl = again.readLine();
  EXPECT_EQ(againUrl.rfind("http://app.tavix.localhost:", 0), 0u) << againUrl << again.readErr();
  kill(again.pid, SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// A loopback peer that accepts every connection and never answers.
class SilentPeer {
 public:
  SilentPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        held_.push_back(std::move(s));
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocking accept
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

// One page request on a connection of its own; the answer is read later.
struct PageRequest {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  PageRequest(unsigned short port, const std::string& method, const std::string& path, const std::string& cookie,
              const std::string& body) {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "app.tavix.localhost:" + std::to_string(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    asio::write(sock, asio::buffer(req + "\r\n" + body));
  }
  // The whole answer; none when the connection ended before it did.
  std::optional<beast::http::response<beast::http::string_body>> answer() {
    timeval limit{30, 0};  // a safety limit only
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    boost::system::error_code ec;
    beast::http::read(sock, buffer, res, ec);
    if (ec) return std::nullopt;
    return res;
  }
};

// The time stamp of the first line of the launcher's log holding `text`.
std::optional<std::chrono::microseconds> loggedAt(const std::string& log, std::string_view text) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    int y, mo, d, h, mi, sec;
    long micros;
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%ld", &y, &mo, &d, &h, &mi, &sec, &micros) != 7) return {};
    return std::chrono::microseconds((((int64_t{d} * 24 + h) * 60 + mi) * 60 + sec) * 1000000 + micros);
  }
  return std::nullopt;
}

// Requests that wait on remotes which accepted and never answered are
// answered when the launcher stops, and the stop keeps its five seconds.
TEST(LauncherProcess, ASigtermEndsCallsToSilentRemotesAndAnswersTheirPages) {
  tavix::testing::TempDir home;
  SilentPeer peer;
  auto p = Process::start(home.path(), "127.0.0.1:0");
  const std::string url = p.readLine();
  ASSERT_EQ(url.rfind("http://app.tavix.localhost:", 0), 0u) << url;
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  PageRequest setup(port, "POST", "/api/pin/setup", "", R"({"pin":"123456","confirm":"123456"})");
  auto unlocked = setup.answer();
  ASSERT_TRUE(unlocked && unlocked->result_int() == 200);
  const std::string setCookie(unlocked->base()["Set-Cookie"]);
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  const std::string remote = "127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    std::string what;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a Tavix connection test", "/api/servers/test", R"({"address":")" + remote + R"(","password":"secret"})"},
      {"an SSH connection test", "/api/ssh/entries/test",
       R"({"name":"t","host":"127.0.0.1","port":)" + std::to_string(peer.port()) +
           R"(,"username":"u","auth_type":"password","password":"x"})"},
  };
  std::vector<std::unique_ptr<PageRequest>> pending;
  for (const auto& c : cases) {
    pending.push_back(std::make_unique<PageRequest>(port, "POST", c.path, cookie, c.body));
    const size_t want = pending.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.accepted() < want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(peer.accepted(), want) << c.what << " never reached the remote";
  }

  kill(p.pid, SIGTERM);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto res = pending[i]->answer();
    ASSERT_TRUE(res) << cases[i].what << ": the page's connection ended without an answer";
    EXPECT_GE(res->result_int(), 400) << cases[i].what << ": " << res->body();
  }
  const std::string err = p.readErr();
  EXPECT_EQ(p.wait(), 0) << err;
  EXPECT_EQ(err.find("context deadline exceeded"), std::string::npos) << err;
  const auto signalled = loggedAt(err, "signal 15 received");
  const auto returned = loggedAt(err, "main return");
  ASSERT_TRUE(signalled && returned) << err;
  EXPECT_LT(*returned - *signalled, std::chrono::seconds(5)) << err;
}

TEST(LauncherProcess, RefusesAnAddressOffLoopback) {
  tavix::testing::TempDir home;
  auto p = Process::start(home.path(), "0.0.0.0:0");
  const std::string err = p.readErr();
  EXPECT_NE(p.wait(), 0);
  EXPECT_NE(err.find("listen on launcher address: "), std::string::npos) << err;
}

}  // namespace
