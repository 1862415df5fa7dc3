// The "sftp" subsystem channel of an SSH connection as the byte stream a
// file session runs over.
#pragma once

#include <chrono>
#include <memory>

#include "sftpclient/byte_channel.h"
#include "sshclient/channel_pipe.h"
#include "sshclient/session_worker.h"

namespace tavix::sshclient {

class SubsystemChannel final : public sftpclient::ByteChannel {
 public:
  // A read or write that sees no progress for idleLimit fails (zero: no
  // limit).
  SubsystemChannel(std::weak_ptr<SessionWorker> worker, std::shared_ptr<ChannelPipe> pipe,
                   std::chrono::milliseconds idleLimit = std::chrono::milliseconds::zero());
  ~SubsystemChannel() override;

  base::Result<std::size_t> readSome(std::span<char> buffer) override;
  base::Status writeAll(std::string_view data) override;
  base::Status close() override;
  std::function<void()> interrupter() override;

 protected:
  base::Result<std::size_t> readAtLeast(std::span<char> buffer, std::size_t atLeast) override;

 private:
  std::weak_ptr<SessionWorker> worker_;
  std::shared_ptr<ChannelPipe> pipe_;
  bool closed_ = false;
};

}  // namespace tavix::sshclient
