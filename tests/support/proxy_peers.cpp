/*
 * Supplies temporary folders, loopback ports, child processes and a threaded scripted server. The
 * proxy classes share one path: pick a free port, write any configuration into their own folder,
 * spawn the program, then probe the port until it accepts, which decides ready(). ScriptedServer
 * has one accepting thread, which starts a worker per connection; mu_ guards the list of open
 * descriptors that the workers and the destructor both touch. The socket helpers at the end are
 * blocking calls for use inside handlers, and they report a short result or simply return when the
 * peer fails.
 */
#include "support/proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavix::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavix-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
  const fs::path p = path_ / name;
  // The stream closes when this method returns, so the content is flushed before a caller hands
  // the path to a child.
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the number is not reserved for the caller.
uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // No SO_REUSEADDR: with it, another socket that sets it too could bind
  // the same port while this one is not listening.
  sockaddr_in addr = loopback(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("ClosedPort: bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool waitForListener(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a new socket. A successful probe is a real connection that the peer sees
    // and that is closed at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, fs::path logFile) : logFile_(std::move(logFile)) {
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn call
  // returns. The null entry ends the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, because actions run in order; stderr then shares the log
  // file with stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered by its own pid, which stop() relies
  // on when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  // Makes repeated calls harmless, including the destructor's call after an explicit stop(), and
  // skips a child that failed to start.
  if (pid_ <= 0) return;
  // The group id is the child's own pid: this ends the child and the
  // workers it forked, nothing else. The leader stays unreaped (WNOWAIT)
  // until the group is gone, so its id cannot be reused meanwhile.
  ::kill(-pid_, SIGTERM);
  // Allows about 2 seconds (100 pauses of 20 ms) for a normal exit before SIGKILL. With WNOHANG,
  // waitid also returns 0 when nothing has exited, so si_pid tells the two cases apart.
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Opens the file anew on each call, so callers that poll see output added since the last one.
std::string ChildProcess::log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TinyProxy::TinyProxy(std::string user, std::string password) : port_(freeLoopbackPort()) {
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n";
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  const auto path = dir_.write("tinyproxy.conf", conf);
  // The -d option keeps tinyproxy in the foreground, so the pid held here is the server's own.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", path.string()},
                                            dir_.path() / "tinyproxy.log");
  ready_ = process_->pid() > 0 && waitForListener(port_);
}

MicroSocks::MicroSocks(std::string user, std::string password) : port_(freeLoopbackPort()) {
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "microsocks.log");
  ready_ = process_->pid() > 0 && waitForListener(port_);
}

DanteServer::DanteServer(uint16_t blockPort) : port_(freeLoopbackPort()) {
  std::string conf =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = " +
      std::to_string(port_) +
      "\n"
      "external: 127.0.0.1\n"
      "socksmethod: none\n"
      "clientmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  // Dante applies the first rule that matches, so the block rule has to come before the general
  // pass rule below.
  if (blockPort != 0) {
    conf += "socks block { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " + std::to_string(blockPort) + " }\n";
  }
  conf += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  const auto path = dir_.write("danted.conf", conf);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"danted", "-f", path.string(), "-p", (dir_.path() / "danted.pid").string(), "-N", "1"},
      dir_.path() / "danted.log");
  ready_ = process_->pid() > 0 && waitForListener(port_);
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wakeFd_) != 0) throw std::runtime_error("pipe failed");
  // Started last, because run() uses the listening socket, the pipe and the handler straight away.
  thread_ = std::thread([this] { run(); });
}

// The accepting thread is joined first, so no connection or worker can be added afterwards.
// Shutting the sockets down then wakes handlers blocked on them. The lock is released before the
// workers are joined, since each one needs mu_ to remove its descriptor.
ScriptedServer::~ScriptedServer() {
  const char c = 'x';
  [[maybe_unused]] auto n = ::write(wakeFd_[1], &c, 1);
  thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

bool ScriptedServer::waitFinished(int n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (finished_.load() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ScriptedServer::run() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked before accepting, so shutdown wins over a waiting connection.
    if (fds[1].revents != 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    // Caps each blocking receive or send in a handler at 8 seconds.
    setTimeouts(fd, std::chrono::seconds(8));
    // Held until the worker is stored, so a fast handler cannot remove its descriptor before
    // registration is complete.
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      {
        std::lock_guard inner(mu_);
        // Removed before the close: once closed, the number can be reused, and the destructor
        // could shut down an unrelated descriptor.
        std::erase(openFds_, fd);
      }
      ::close(fd);
      // Counted last, so waitFinished() returns only after the descriptors of the counted
      // connections are closed.
      ++finished_;
    });
  }
}

std::string readExactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes after the first n stay in the socket for
    // the next read. A result shorter than n means the peer closed, failed or timed out.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string readUntil(int fd, const std::string& terminator) {
  std::string out;
  char c;
  while (out.size() < 65536) {
    // Reading one byte at a time leaves everything after the terminator unread for the handler's
    // next call.
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
    if (out.size() >= terminator.size() &&
        out.compare(out.size() - terminator.size(), terminator.size(), terminator) == 0)
      break;
  }
  return out;
}

void writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. A partial send continues from off.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool waitForClose(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < end) {
    // Data that arrives is discarded, and the wait is recomputed from the fixed deadline, so a
    // peer that keeps sending cannot extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::unique_ptr<ScriptedServer> startEchoServer(std::string banner) {
  return std::make_unique<ScriptedServer>([banner](int fd) {
    if (!banner.empty()) writeAll(fd, banner);
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Covers the peer's close and also the receive timeout set in run(), so a client silent for
      // 8 seconds is disconnected.
      if (n <= 0) return;
      writeAll(fd, std::string(buf, static_cast<size_t>(n)));
    }
  });
}

}  // namespace tavix::testsupport
