// The "sftp" subsystem channel of an SSH connection as the byte stream a
// file session runs over.
#pragma once

#include <memory>

#include "sftpclient/byte_channel.h"
#include "sshclient/channel_pipe.h"
#include "sshclient/session_worker.h"

namespace tavix::sshclient {

class SubsystemChannel final : public sftpclient::ByteChannel {
 public:
  SubsystemChannel(std::weak_ptr<SessionWorker> worker, std::shared_ptr<ChannelPipe> pipe);
  ~SubsystemChannel() override;

  base::Result<std::size_t> readSome(std::span<char> buffer) override;
  base::Status writeAll(std::string_view data) override;
  base::Status close() override;

 protected:
  base::Result<std::size_t> readAtLeast(std::span<char> buffer, std::size_t atLeast) override;

 private:
  std::weak_ptr<SessionWorker> worker_;
  std::shared_ptr<ChannelPipe> pipe_;
  bool closed_ = false;
};

}  // namespace tavix::sshclient
