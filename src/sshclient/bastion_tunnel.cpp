/*
 * Joins a channel pipe and a local socket with two threads, one for each direction. When the
 * channel's output ends, the socket is shut for writing only, so the other direction can go on;
 * when the socket ends, the whole channel is closed.
 */
#include "sshclient/bastion_tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavix::sshclient {

namespace {

bool writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error; the default SIGPIPE would end
    // the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

BastionTunnel::BastionTunnel(std::shared_ptr<SessionWorker> bastion, std::shared_ptr<ChannelPipe> channel, int localFd)
    : bastion_(std::move(bastion)), channel_(std::move(channel)), fd_(localFd) {
  toLocal_ = std::thread([pipe = channel_, fd = fd_] {
    while (true) {
      auto got = pipe->read(ChannelPipe::kStdout, 32768);
      if (!got || got->empty() || !writeAllFd(fd, *got)) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  toRemote_ = std::thread([pipe = channel_, fd = fd_] {
    char buf[32768];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!pipe->write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    // The target session is gone: the channel goes with it.
    pipe->markClosed();
  });
}

BastionTunnel::~BastionTunnel() { close(); }

void BastionTunnel::close() {
  if (closed_) return;
  closed_ = true;
  channel_->markClosed();
  ::shutdown(fd_, SHUT_RDWR);
  // Closing the pipe and shutting down the socket have woken both threads. The descriptor is
  // closed only after the joins, since its number could otherwise be reused while a thread still
  // works with it.
  toLocal_.join();
  toRemote_.join();
  ::close(fd_);
  bastion_->stop();
}

}  // namespace tavix::sshclient
