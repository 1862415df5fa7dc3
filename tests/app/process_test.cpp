// The launcher as a whole process, the way the README starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/temp_dir.h"

namespace {

namespace asio = boost::asio;

struct Process {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // and its standard error

  static Process start(const std::string& home, const std::string& addr) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
    Process p;
    p.pid = fork();
    if (p.pid == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      close(outPipe[0]);
      close(errPipe[0]);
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

TEST(LauncherProcess, RefusesAnAddressOffLoopback) {
  tavix::testing::TempDir home;
  auto p = Process::start(home.path(), "0.0.0.0:0");
  const std::string err = p.readErr();
  EXPECT_NE(p.wait(), 0);
  EXPECT_NE(err.find("listen on launcher address: "), std::string::npos) << err;
}

}  // namespace
