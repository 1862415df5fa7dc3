#include "sshclient/sftp_channel.h"

#include <cstring>

namespace tavix::sshclient {

SubsystemChannel::SubsystemChannel(std::weak_ptr<SessionWorker> worker, std::shared_ptr<ChannelPipe> pipe)
    : worker_(std::move(worker)), pipe_(std::move(pipe)) {}

SubsystemChannel::~SubsystemChannel() { close(); }

base::Result<std::size_t> SubsystemChannel::readSome(std::span<char> buffer) {
  if (closed_) return base::failMsg("SFTP channel is closed");
  if (buffer.empty()) return 0;
  auto got = pipe_->read(ChannelPipe::kStdout, buffer.size());
  if (!got) return std::unexpected(got.error());
  std::memcpy(buffer.data(), got->data(), got->size());
  return got->size();
}

base::Status SubsystemChannel::writeAll(std::string_view data) {
  if (closed_) return base::failMsg("SFTP channel is closed");
  return pipe_->write(data);
}

base::Status SubsystemChannel::close() {
  if (closed_) return {};
  closed_ = true;
  pipe_->markClosed();
  return {};
}

}  // namespace tavix::sshclient
