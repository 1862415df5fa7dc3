#include "sshclient/sftp_channel.h"

namespace tavix::sshclient {

SubsystemChannel::SubsystemChannel(std::weak_ptr<SessionWorker> worker, std::shared_ptr<ChannelPipe> pipe,
                                   std::chrono::milliseconds idleLimit)
    : worker_(std::move(worker)), pipe_(std::move(pipe)) {
  pipe_->setIdleLimit(idleLimit);
}

SubsystemChannel::~SubsystemChannel() { close(); }

base::Result<std::size_t> SubsystemChannel::readSome(std::span<char> buffer) {
  if (buffer.empty() && !closed_) return 0;
  return readAtLeast(buffer, 1);
}

base::Result<std::size_t> SubsystemChannel::readAtLeast(std::span<char> buffer, std::size_t atLeast) {
  if (closed_) return base::failMsg("SFTP channel is closed");
  return pipe_->readInto(ChannelPipe::kStdout, buffer, atLeast);
}

// Requests are queued without waiting for the worker to send them, so the
// caller can fill the next while this one is encrypted and sent; every
// request has a reply, which a failed channel never brings.
base::Status SubsystemChannel::writeAll(std::string_view data) {
  if (closed_) return base::failMsg("SFTP channel is closed");
  return pipe_->queue(data);
}

base::Status SubsystemChannel::close() {
  if (closed_) return {};
  closed_ = true;
  pipe_->markClosed();
  return {};
}

}  // namespace tavix::sshclient

namespace tavix::sshclient {

// Closing the pipe wakes a blocked reader or writer with an error and has
// the worker close the channel.
std::function<void()> SubsystemChannel::interrupter() {
  return [pipe = std::weak_ptr<ChannelPipe>(pipe_)] {
    if (auto p = pipe.lock()) p->markClosed();
  };
}

}  // namespace tavix::sshclient
