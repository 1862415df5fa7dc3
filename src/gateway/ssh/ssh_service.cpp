/*
 * Builds the SSH area around one shared registry and takes its pools down again. The registry's
 * closer posts client closes to closer_, so a thread that drops a connection does not wait for it.
 */
#include "gateway/ssh/ssh_service.h"

#include <boost/asio/post.hpp>

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

SSHEntryRecords::Parts recordsParts(const SshService::Parts& parts, std::shared_ptr<SSHSessionManager> sessions,
                                    SSHEntryReader& reader, SSHSystemRefresh& refresh) {
  SSHEntryRecords::Parts out;
  out.random = parts.random;
  out.store = parts.store;
  out.sshSecrets = parts.sshSecrets;
  out.sessions = std::move(sessions);
  out.routing = parts.routing;
  out.blocking = parts.blocking;
  // Kept as addresses, so both must outlive the records object. The member order sees to that:
  // records_ is declared after them and destroyed before them.
  out.reader = &reader;
  out.refresh = &refresh;
  out.logger = parts.logger;
  return out;
}

}  // namespace

SshService::SshService(Parts parts)
    : store_(parts.store),
      sessions_(std::make_shared<SSHSessionManager>(parts.clock, parts.random,
                                                    [this](std::shared_ptr<sshclient::Client> client) {
                                                      // The task owns the client reference, which keeps it
                                                      // alive until close() returns.
                                                      asio::post(closer_,
                                                                 [client = std::move(client)] { client->close(); });
                                                    })),
      terminal_(sessions_, [lock = parts.lock](
                               const std::vector<std::string>& cookies) { return lock->unlockingCookie(cookies); }),
      files_(sessions_, store_),
      reader_(parts.store, parts.sshSecrets, sessions_, *parts.routing, *parts.blocking),
      systemInfo_(parts.clock, parts.store, sessions_, reader_, *parts.blocking, systemInfoPool_, parts.logger),
      records_(recordsParts(parts, sessions_, reader_, systemInfo_)),
      connector_(parts.store, sessions_, *parts.routing, *parts.blocking, reader_, systemInfo_) {}

SshService::~SshService() {
  // Closes still queued finish before the pools go.
  systemInfoPool_.join();
  // A thread_pool destroyed without a join is stopped first, which abandons work not yet started.
  // Joining here lets the queued closes run.
  closer_.join();
}

}  // namespace tavix::gateway
