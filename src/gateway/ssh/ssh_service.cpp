#include "gateway/ssh/ssh_service.h"

namespace tavix::gateway {

SshService::SshService(Parts parts)
    : sessions_(std::make_shared<SSHSessionManager>(std::move(parts.clock), std::move(parts.random))),
      terminal_(sessions_, std::move(parts.unlockingCookie)),
      files_(sessions_, std::move(parts.store)) {}

void SshService::resetEntry(const std::string& entryId) {
  (void)sessions_->remove(entryId);
  sessions_->clearSystemInfo(entryId);
}

void SshService::closeAll() { sessions_->closeAll(); }

}  // namespace tavix::gateway
