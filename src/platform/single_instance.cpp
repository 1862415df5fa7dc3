#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/paths.h"
#include "platform/sys_error.h"

namespace tavix::platform {
namespace {

constexpr std::string_view kActivateRequest = "activate\n";
constexpr std::string_view kActivateAnswer = "ok\n";
// How long either side waits for the other's few bytes.
constexpr int kExchangeTimeoutMs = 5000;

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::failMsg("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until fd is readable (or writable); false on time-out, on failure,
// or once `abortFd` (when given) turns readable.
bool waitFor(int fd, short events, int timeoutMs, int abortFd = -1) {
  pollfd p[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, abortFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && p[1].revents == 0;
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
std::string readShortLine(int fd, int timeoutMs, int abortFd = -1) {
  std::string line;
  char c;
  while (line.size() < 32) {
    if (!waitFor(fd, POLLIN, timeoutMs, abortFd)) break;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

enum class Activation { Answered, Absent, Silent };

// One request to the instance that holds the lock to show its window:
// Absent when nothing listens (the holder is just starting or on its way
// out), Silent when it took the request and did not answer in time.
Activation askToActivate(const sockaddr_un& addr, int answerTimeoutMs, std::string& why) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = sysError("socket", addr.sun_path, errno).message();
    return Activation::Absent;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    why = sysError("connect", addr.sun_path, errno).message();
    ::close(fd);
    return Activation::Absent;
  }
  const bool sent = sendAll(fd, kActivateRequest);
  const std::string reply = sent ? readShortLine(fd, answerTimeoutMs) : std::string();
  ::close(fd);
  if (reply == kActivateAnswer) return Activation::Answered;
  why = "the running instance did not answer";
  return Activation::Silent;
}

int millisUntil(std::chrono::steady_clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kExchangeTimeoutMs));
}

}  // namespace

InstanceLock::InstanceLock(int lockFd, int listenFd, std::string socketPath, base::Logger logger)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)), logger_(std::move(logger)) {}

InstanceLock::~InstanceLock() {
  stopAnswering();
  // The lock goes last, so a new start never finds our socket still bound.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void InstanceLock::stopAnswering() {
  stopMonitor();
  if (listenFd_ < 0) return;
  ::unlink(socketPath_.c_str());
  ::close(listenFd_);
  listenFd_ = -1;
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
  if (readShortLine(conn, kExchangeTimeoutMs, wakeFds_[0]) != kActivateRequest) return;
  logger_.logf("activation event received pid=%d", static_cast<int>(cred.pid));
  if (onActivate_) onActivate_();
  (void)sendAll(conn, kActivateAnswer);
}

base::Result<std::unique_ptr<InstanceLock>> claimInstance(const std::string& runtimeDir, std::string_view instanceName,
                                                          base::Logger logger, std::chrono::milliseconds patience) {
  const int pid = static_cast<int>(::getpid());
  const std::string base = joinPath(runtimeDir, instanceName);
  const std::string lockPath = base + ".lock";
  const std::string socketPath = base + ".sock";
  auto addr = socketAddress(socketPath);
  if (!addr) return base::fail(base::Error::wrap("无法创建单实例唤醒通道：", addr.error()));
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return base::fail(base::Error::wrap("无法创建单实例锁：", sysError("open", lockPath, errno)));

  // The holder of the lock is asked to show its window. One that neither
  // answers nor lets go is starting (it binds its socket right after taking
  // the lock) or shutting down (it stops answering first): either way the
  // lock or an answer comes within the patience.
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  bool told = false;
  for (;;) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      if (told) logger.logf("previous instance ended; starting pid=%d", pid);
      break;
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(lockFd);
      return base::fail(base::Error::wrap("无法创建单实例锁：", sysError("flock", lockPath, err)));
    }
    if (!told) logger.logf("instance lock already held pid=%d", pid);
    std::string why;
    const Activation asked = askToActivate(*addr, millisUntil(giveUp), why);
    if (asked == Activation::Answered) {
      ::close(lockFd);
      logger.logf("activation event signaled by pid=%d", pid);
      return std::unique_ptr<InstanceLock>();
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      ::close(lockFd);
      logger.logf("signal activation event failed: %s", why.c_str());
      return std::unique_ptr<InstanceLock>();
    }
    if (!told) logger.logf("running instance not answering (%s); waiting for it pid=%d", why.c_str(), pid);
    told = true;
    ::poll(nullptr, 0, 50);
  }

  auto fail = [&](const base::Error& e) {
    ::close(lockFd);
    return base::fail(base::Error::wrap("无法创建单实例唤醒通道：", e));
  };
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
