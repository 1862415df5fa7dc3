#include "gateway/ssh/ssh_service.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>

#include "gateway/ssh/ssh_secret_transaction.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

SSHCloneSource::~SSHCloneSource() {
  wipeSecret(secret);
  if (!proxyPassword.empty()) OPENSSL_cleanse(proxyPassword.data(), proxyPassword.size());
}

SshService::SshService(Parts parts)
    : clock_(parts.clock),
      random_(parts.random),
      store_(std::move(parts.store)),
      sshSecrets_(std::move(parts.sshSecrets)),
      routing_(*parts.routing),
      blocking_(*parts.blocking),
      logger_(std::move(parts.logger)),
      sessions_(std::make_shared<SSHSessionManager>(std::move(parts.clock), std::move(parts.random),
                                                    [this](std::shared_ptr<sshclient::Client> client) {
                                                      asio::post(closer_,
                                                                 [client = std::move(client)] { client->close(); });
                                                    })),
      terminal_(sessions_, [lock = parts.lock](
                               const std::vector<std::string>& cookies) { return lock->unlockingCookie(cookies); }),
      files_(sessions_, store_) {}

SshService::~SshService() {
  // Closes still queued finish before the pools go.
  systemInfoPool_.join();
  closer_.join();
}

void SshService::resetEntry(const std::string& entryId) {
  (void)sessions_->remove(entryId);
  sessions_->clearSystemInfo(entryId);
}

void SshService::closeAll() { sessions_->closeAll(); }

void SshService::resetBastionUsers(const std::string& bastionId) {
  const model::State state = store_->snapshot();
  for (const auto& e : state.sshEntries) {
    const model::RoutePolicy route = model::NormalizeRoutePolicy(e.route);
    if (e.id != bastionId && route.mode == model::kRouteBastion && route.bastionEntryId == bastionId) resetEntry(e.id);
  }
}

}  // namespace tavix::gateway
