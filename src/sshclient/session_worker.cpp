#include "sshclient/session_worker.h"

#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/text.h"
#include "sshclient/address.h"
#include "sshclient/errors.h"

namespace tavix::sshclient {

namespace {

constexpr size_t kReadChunk = 32768;
// Output taken from one stream per pass. A stream that never runs dry
// (a download) must not keep the loop from sending what waits to go out:
// the next read requests of that very download.
constexpr size_t kReadPerPass = 256 * 1024;
// Input handed to libssh per call; it cuts it into packets itself.
constexpr size_t kWriteChunk = 256 * 1024;

std::string workerError(ssh_session session) {
  const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
  return text != nullptr && *text != '\0' ? text : "connection failed";
}

int onWake(socket_t, int, void* userdata) {
  static_cast<Waker*>(userdata)->drain();
  return 0;
}

// Keep-alive probes and a limit on unacknowledged data, so the kernel ends
// a connection whose peer vanished without closing it. A tunnel's
// socketpair refuses these; it ends with the bastion's connection instead.
void tuneLiveness(int fd) {
  const int on = 1;
  const int idle = kTcpKeepIdleSeconds;
  const int interval = kTcpKeepIntervalSeconds;
  const int count = kTcpKeepCount;
  const unsigned userTimeout = kTcpUserTimeoutMs;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

bool sessionEnded(ssh_session session) {
  return ssh_is_connected(session) == 0 || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}
void Waker::wake() const {
  pending_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}
void Waker::drain() const {
  uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
}

SessionWorker::SessionWorker() : waker_(std::make_shared<Waker>()) {}

void SessionWorker::begin(HopConfig config, Established done) {
  {
    std::lock_guard lock(mu_);
    fd_ = config.fd;
    struct stat st {};
    if (config.fd >= 0 && ::fstat(config.fd, &st) == 0) {
      fdDevice_ = st.st_dev;
      fdInode_ = st.st_ino;
    }
    // Aborted before it began: the handshake fails at its first read.
    if (stopping_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  thread_ = std::thread([this, config = std::move(config), done = std::move(done)]() mutable {
    run(std::move(config), std::move(done));
  });
}

SessionWorker::~SessionWorker() {
  // The last owner can let go inside the ended callback, on this very
  // thread, which touches nothing of the worker after that callback.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  stop();
}

void SessionWorker::whenEnded(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      ended_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

bool SessionWorker::alive() const {
  std::lock_guard lock(mu_);
  return !finished_ && !stopping_;
}

bool SessionWorker::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  waker_->wake();
  return true;
}

void SessionWorker::stop() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    return;
  }
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    waker_->wake();
    // An orderly end sends the disconnect message; a worker inside a
    // blocking call (a channel request the server never answers) is freed
    // by shutting its socket down.
    if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return finished_; })) {
      if (fd_ >= 0 && sameSocket(fd_)) ::shutdown(fd_, SHUT_RDWR);
      cv_.wait(lock, [&] { return finished_; });
    }
  }
  thread_.join();
}

bool SessionWorker::sameSocket(int fd) const {
  struct stat st {};
  return fd >= 0 && fdInode_ != 0 && ::fstat(fd, &st) == 0 && st.st_dev == fdDevice_ && st.st_ino == fdInode_;
}

void SessionWorker::abort() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The worker may have closed the socket already and its number gone to
    // another descriptor.
    if (sameSocket(fd_)) ::shutdown(fd_, SHUT_RDWR);
  }
  waker_->wake();
}

void SessionWorker::run(HopConfig config, Established done) {
  const auto keepalive = config.keepalive;
  try {
    auto fp = establish(config);
    const bool ok = fp.has_value();
    done(std::move(fp));
    if (ok) loop(keepalive);
  } catch (...) {
    // Only our own code throws (allocation, a caller's callback); the
    // session just ends.
  }
  std::function<void()> ended;
  try {
    finish();
    std::lock_guard lock(mu_);
    ended = std::move(ended_);
  } catch (...) {
  }
  // Last: the callback may drop the last reference to this worker.
  if (ended) {
    try {
      ended();
    } catch (...) {
    }
  }
}

base::Result<std::string> SessionWorker::establish(HopConfig& config) {
  session_ = ssh_new();
  if (session_ == nullptr) {
    ::close(config.fd);
    std::lock_guard lock(mu_);
    fd_ = -1;
    return base::failMsg("cannot create SSH session");
  }
  // No logging: packet-level logging would write secrets and session bytes
  // to the log. The library-wide level can be raised from the environment
  // (LIBSSH_DEBUG), so it is capped too.
  if (ssh_get_log_level() > SSH_LOG_WARNING) ssh_set_log_level(SSH_LOG_WARNING);
  const int verbosity = SSH_LOG_NOLOG;
  const int no = 0;
  const long timeoutSec = std::max<long>(1, static_cast<long>((config.timeout.count() + 999) / 1000));
  socket_t fd = config.fd;
  tuneLiveness(fd);
  // libssh uses the descriptor from here on; finish() makes sure it is
  // closed once, whichever way the session ends.
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  if (ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) < 0 ||
      ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
      // No user text here: the name only labels the peer inside libssh.
      ssh_options_set(session_, SSH_OPTIONS_HOST, "ssh-peer") < 0 ||
      ssh_options_set(session_, SSH_OPTIONS_USER, config.auth.user.c_str()) < 0 ||
      ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeoutSec) < 0) {
    return base::failMsg("set SSH options: " + workerError(session_));
  }
  callbacks_.userdata = nullptr;
  callbacks_.auth_function = refusePrompt;
  ssh_callbacks_init(&callbacks_);
  ssh_set_callbacks(session_, &callbacks_);

  if (ssh_connect(session_) != SSH_OK) return base::failMsg(workerError(session_));

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session_, &key) != SSH_OK) return base::failMsg(workerError(session_));
  unsigned char* hash = nullptr;
  size_t hashLen = 0;
  const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen);
  ssh_key_free(key);
  if (rc != SSH_OK) return base::failMsg("cannot hash the SSH host key");
  const std::string fingerprint = fingerprintOfDigest(std::string_view(reinterpret_cast<char*>(hash), hashLen));
  ssh_clean_pubkey_hash(&hash);

  const std::string stored = base::trimmed(config.expectedFingerprint);
  if (stored.empty() || !equalFingerprint(stored, fingerprint)) {
    HostKeyError err;
    err.fingerprint = fingerprint;
    err.expected = config.expectedFingerprint;
    err.role = config.role;
    err.entryId = config.entryId;
    err.cause = stored.empty() ? &kErrHostKeyNotTrusted : &kErrHostKeyFingerprintChanged;
    return std::unexpected(err.toError());
  }

  auto authed = authenticate(session_, config.auth);
  // The key and password are not needed past this point.
  config.auth.password.wipe();
  config.auth.key.reset();
  if (!authed) return std::unexpected(authed.error());

  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(event_, waker_->fd(), POLLIN, onWake, waker_.get()) != SSH_OK) {
    return base::failMsg("cannot watch the SSH session");
  }
  return fingerprint;
}

std::shared_ptr<ChannelPipe> SessionWorker::adopt(ssh_channel channel, size_t readAhead) {
  std::weak_ptr<Waker> waker = waker_;
  auto pipe = std::make_shared<ChannelPipe>(
      [waker] {
        if (auto w = waker.lock()) w->wake();
      },
      readAhead);
  channels_.push_back({channel, pipe});
  return pipe;
}

ssh_channel SessionWorker::channelOf(const ChannelPipe* pipe) const {
  for (const auto& o : channels_) {
    if (o.pipe.get() == pipe) return o.channel;
  }
  return nullptr;
}

void SessionWorker::loop(std::chrono::milliseconds keepalive) {
  auto nextKeepalive = std::chrono::steady_clock::now() + keepalive;
  while (true) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
      try {
        job(session_);
      } catch (...) {
        // A failing job fails only itself.
      }
    }
    const bool moved = serviceChannels();
    if (sessionEnded(session_)) return;
    // An ignore message asks for no answer, but the peer's kernel has to
    // acknowledge it: on a dead path it stays unacknowledged and the
    // connection's user time-out ends the session.
    if (const auto now = std::chrono::steady_clock::now(); now >= nextKeepalive) {
      nextKeepalive = now + keepalive;
      if (ssh_send_ignore(session_, "") != SSH_OK || sessionEnded(session_)) return;
    }
    // Writing to or closing one channel can make libssh read packets of
    // another from the socket; they wait in its buffers without the socket
    // becoming readable again, so after progress look once more at once.
    // A wake taken during the pass (a pipe that got room or input) may have
    // come after its channel was looked at: one more pass then, at once.
    const bool woken = waker_->takeWake();
    ssh_event_dopoll(event_, moved || woken ? 0 : 1000);
  }
}

bool SessionWorker::serviceChannels() {
  bool moved = false;
  std::erase_if(channels_, [&](Open& o) {
    ChannelPipe& pipe = *o.pipe;
    if (pipe.wantsClose()) {
      ssh_channel_close(o.channel);
      ssh_channel_free(o.channel);
      moved = true;
      return true;
    }
    // Input, never more than the remote window allows, so a peer that
    // stops reading never blocks this thread.
    while (true) {
      const uint32_t window = ssh_channel_window_size(o.channel);
      if (!pipe.pendingInput(std::min<size_t>(window, kWriteChunk), outBuf_)) break;
      const int n = ssh_channel_write(o.channel, outBuf_.data(), static_cast<uint32_t>(outBuf_.size()));
      if (n < 0) {
        pipe.failed(base::Error::msg("write to SSH channel: " + workerError(session_)));
        break;
      }
      pipe.inputSent(static_cast<size_t>(n));
      moved = moved || n > 0;
      if (static_cast<size_t>(n) < outBuf_.size()) break;
    }
    for (int stream = 0; stream < 2; ++stream) {
      // A bulk channel's output is asked for in reads of all the room there
      // is: libssh widens the receive window to the size asked, which keeps
      // that much on its way. It sends the server a message each time a
      // read asks for more than it has granted; asking so on every read
      // meant one message per packet received, which cost downloads a
      // quarter of their rate on loopback. So a widening read is made once
      // a quarter of the last grant has come in, and the reads between ask
      // for what one packet brings. Nothing waits here (no time-out) and a
      // closed channel goes the plain way, which reports it as an end.
      const bool bulk = stream == ChannelPipe::kStdout && pipe.readAhead() > kReadChunk;
      size_t taken = 0;
      while (true) {
        if (taken >= kReadPerPass) {
          moved = true;  // come back at once for the rest
          break;
        }
        const size_t room = pipe.room(stream);
        if (room == 0) break;
        const bool widen = bulk && o.sinceGrant * 4 >= o.granted;
        const size_t want = std::min(room, widen ? pipe.readAhead() : kReadChunk);
        if (inBuf_.size() < want) inBuf_.resize(want);
        const int n = bulk && ssh_channel_is_closed(o.channel) == 0
                          ? ssh_channel_read_timeout(o.channel, inBuf_.data(), static_cast<uint32_t>(want), stream, 0)
                          : ssh_channel_read_nonblocking(o.channel, inBuf_.data(), static_cast<uint32_t>(want), stream);
        if (widen) {
          o.granted = want;
          o.sinceGrant = 0;
        }
        if (n > 0) {
          if (bulk) o.sinceGrant += static_cast<size_t>(n);
          pipe.received(stream, std::string_view(inBuf_.data(), static_cast<size_t>(n)));
          taken += static_cast<size_t>(n);
          moved = true;
          continue;
        }
        if (n == SSH_ERROR) pipe.failed(base::Error::msg("read from SSH channel: " + workerError(session_)));
        break;
      }
    }
    // The reads above may have taken a window adjustment that lets waiting
    // input go; no socket event will say so.
    if (pipe.hasInput() && ssh_channel_window_size(o.channel) > 0) moved = true;
    const bool closedRemote = ssh_channel_is_closed(o.channel) != 0;
    if (ssh_channel_is_eof(o.channel) != 0 || closedRemote) {
      if (ssh_channel_poll(o.channel, 0) <= 0 && ssh_channel_poll(o.channel, 1) <= 0) {
        // Known without waiting once the channel is closed.
        if (closedRemote) {
          const int status = ssh_channel_get_exit_status(o.channel);
          if (status >= 0) pipe.setExitStatus(status);
        }
        pipe.ended(closedRemote);
      }
    }
    return false;
  });
  // The large read buffer goes with the last channel that needed it.
  if (inBuf_.size() > kReadChunk && std::none_of(channels_.begin(), channels_.end(),
                                                 [](const Open& o) { return o.pipe->readAhead() > kReadChunk; })) {
    std::vector<char>().swap(inBuf_);
  }
  return moved;
}

void SessionWorker::finish() {
  const base::Error gone = base::Error::msg("SSH connection is closed");
  for (auto& o : channels_) {
    o.pipe->failed(gone);
    ssh_channel_free(o.channel);
  }
  channels_.clear();
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // no new jobs from here on
    dropped.swap(jobs_);
  }
  dropped.clear();  // breaks the promises of waiting callers
  if (event_ != nullptr && session_ != nullptr && ssh_is_connected(session_) != 0) {
    // libssh writes a packet at once only when a poll has seen the socket
    // writable since its last write; otherwise it queues it for the next
    // poll, and ssh_disconnect polls no more, so its message would be
    // dropped. What is queued (channel closes) goes out first, then one
    // poll that does not wait lets the disconnect message be written.
    ssh_blocking_flush(session_, 1000);
    ssh_event_dopoll(event_, 0);
  }
  if (event_ != nullptr) {
    if (session_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_event_remove_fd(event_, waker_->fd());
    ssh_event_free(event_);
    event_ = nullptr;
  }
  int fd = -1;
  if (session_ != nullptr) {
    // The disconnect message ends the login on the server at once.
    if (ssh_is_connected(session_) != 0) ssh_disconnect(session_);
    std::lock_guard lock(mu_);
    fd = fd_;
    fd_ = -1;
  }
  if (session_ != nullptr) ssh_free(session_);
  session_ = nullptr;
  // libssh closes the descriptor it was given when the peer ends the
  // connection or when ssh_free finds it still in use, but not after
  // ssh_disconnect (nor before ssh_connect): whatever is still our socket
  // now is closed here. A number libssh closed names another file or none.
  if (sameSocket(fd)) ::close(fd);
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

}  // namespace tavix::sshclient
