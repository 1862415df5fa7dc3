#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/paths.h"
#include "platform/sys_error.h"

namespace tavix::platform {
namespace {

constexpr std::string_view kActivateRequest = "activate\n";
constexpr std::string_view kActivateAnswer = "ok\n";
// How long a second start keeps trying to reach an instance that holds the
// lock but has not bound its socket yet, and how long either side waits for
// the other's few bytes.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kExchangeTimeoutMs = 5000;

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::failMsg("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until fd is readable (or writable); false on time-out or failure.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!waitFor(fd, POLLOUT, kExchangeTimeoutMs)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one short line (at most 32 bytes), the line feed included.
std::string readShortLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 32) {
    if (!waitFor(fd, POLLIN, kExchangeTimeoutMs)) break;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

base::Status signalExistingInstance(const std::string& socketPath) {
  auto addr = socketAddress(socketPath);
  if (!addr) return base::fail(addr.error());
  const auto giveUp = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(sysError("socket", socketPath, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      const bool sent = sendAll(fd, kActivateRequest);
      const std::string reply = sent ? readShortLine(fd) : std::string();
      ::close(fd);
      if (reply == kActivateAnswer) return {};
      return base::failMsg("the running instance did not answer");
    }
    const int err = errno;
    ::close(fd);
    // The holder of the lock binds its socket right after taking the lock.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= giveUp)
      return base::fail(sysError("connect", socketPath, err));
    ::poll(nullptr, 0, 50);
  }
}

}  // namespace

InstanceLock::InstanceLock(int lockFd, int listenFd, std::string socketPath, base::Logger logger)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)), logger_(std::move(logger)) {}

InstanceLock::~InstanceLock() {
  stopMonitor();
  if (listenFd_ >= 0) {
    ::unlink(socketPath_.c_str());
    ::close(listenFd_);
  }
  // The lock goes last, so a new start never finds our socket still bound.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void InstanceLock::startMonitor(std::function<void()> onActivate) {
  if (thread_.joinable()) return;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    logger_.logf("activation monitor failed: %s", std::strerror(errno));
    return;
  }
  onActivate_ = std::move(onActivate);
  thread_ = std::thread([this] {
    try {
      monitor();
    } catch (const std::exception& e) {
      logger_.logf("activation monitor panic: %s", e.what());
    } catch (...) {
      logger_.logf("activation monitor panic: unknown");
    }
  });
}

void InstanceLock::stopMonitor() {
  if (!thread_.joinable()) return;
  [[maybe_unused]] auto n = ::write(wakeFds_[1], "x", 1);
  thread_.join();
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  wakeFds_[0] = wakeFds_[1] = -1;
}

void InstanceLock::monitor() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger_.logf("wait activation event failed: %s", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn);
    ::close(conn);
  }
}

void InstanceLock::answer(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    logger_.logf("activation request from another user refused");
    return;
  }
  if (readShortLine(conn) != kActivateRequest) return;
  logger_.logf("activation event received pid=%d", static_cast<int>(cred.pid));
  if (onActivate_) onActivate_();
  (void)sendAll(conn, kActivateAnswer);
}

base::Result<std::unique_ptr<InstanceLock>> claimInstance(const std::string& runtimeDir, std::string_view instanceName,
                                                          base::Logger logger) {
  const std::string base = joinPath(runtimeDir, instanceName);
  const std::string lockPath = base + ".lock";
  const std::string socketPath = base + ".sock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return base::fail(base::Error::wrap("无法创建单实例锁：", sysError("open", lockPath, errno)));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lockFd);
    if (err != EWOULDBLOCK)
      return base::fail(base::Error::wrap("无法创建单实例锁：", sysError("flock", lockPath, err)));
    logger.logf("instance lock already held pid=%d", static_cast<int>(::getpid()));
    if (auto st = signalExistingInstance(socketPath); !st)
      logger.logf("signal activation event failed: %s", st.error().message().c_str());
    else
      logger.logf("activation event signaled by pid=%d", static_cast<int>(::getpid()));
    return std::unique_ptr<InstanceLock>();
  }

  auto fail = [&](const base::Error& e) {
    ::close(lockFd);
    return base::fail(base::Error::wrap("无法创建单实例唤醒通道：", e));
  };
  auto addr = socketAddress(socketPath);
  if (!addr) return fail(addr.error());
  // A socket left by a crashed run is ours to replace: we hold the lock.
  ::unlink(socketPath.c_str());
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return fail(sysError("socket", socketPath, errno));
  // The runtime folder is the user's own (0700); the monitor also checks
  // each caller's user.
  const int bound = ::bind(listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bindErr = errno;
  if (bound != 0 || ::listen(listenFd, 4) != 0) {
    const int err = bound != 0 ? bindErr : errno;
    ::close(listenFd);
    return fail(sysError(bound != 0 ? "bind" : "listen", socketPath, err));
  }
  logger.logf("single-instance handles ready pid=%d", static_cast<int>(::getpid()));
  return std::make_unique<InstanceLock>(lockFd, listenFd, socketPath, logger);
}

}  // namespace tavix::platform
