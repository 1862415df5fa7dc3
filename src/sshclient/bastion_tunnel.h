// The bastion hop: a "direct-tcpip" channel of the bastion's session,
// pumped into one end of a socketpair whose other end carries the target's
// own SSH session (libssh has no way to run a session over a channel).
#pragma once

#include <memory>
#include <thread>

#include "sshclient/channel_pipe.h"
#include "sshclient/session_worker.h"

namespace tavix::sshclient {

class BastionTunnel {
 public:
  // Starts the pumps between the channel's pipe and localFd (owned).
  BastionTunnel(std::shared_ptr<SessionWorker> bastion, std::shared_ptr<ChannelPipe> channel, int localFd);
  ~BastionTunnel();
  BastionTunnel(const BastionTunnel&) = delete;
  BastionTunnel& operator=(const BastionTunnel&) = delete;

  // Ends the pumps, the channel and the bastion connection.
  void close();

 private:
  std::shared_ptr<SessionWorker> bastion_;
  std::shared_ptr<ChannelPipe> channel_;
  int fd_;
  std::thread toLocal_;
  std::thread toRemote_;
  bool closed_ = false;
};

}  // namespace tavix::sshclient
