// The configuration backup endpoints, handed to the backup area with the
// stores, the worker pool and the live sessions it may drop.
#include "gateway/backup/backup_api.h"
#include "gateway/server.h"

namespace tavix::gateway {
namespace {

class ServerLiveSessions final : public backup::LiveSessions {
 public:
  explicit ServerLiveSessions(Server& s) : server_(s) {}
  void resetServer(const std::string& id) override { server_.resetServerRuntime(id); }
  // SSH sessions join here with the SSH session registry; until it exists
  // there is no live SSH session to end.
  void resetSSHEntry(const std::string&) override {}

 private:
  Server& server_;
};

}  // namespace

void Server::initBackup() {
  backupLive_ = std::make_unique<ServerLiveSessions>(*this);
  backup_ = std::make_unique<backup::BackupService>(backup::BackupDeps{
      store_, credentials_, sshSecrets_, proxySecrets_, env_.random, env_.clock, env_.logger, backupLive_.get()});
}

asio::awaitable<void> Server::apiConfigExport(http::Exchange& ex) {
  co_await backup::apiConfigExport(ex, {*backup_, blocking_, *auth_});
}

asio::awaitable<void> Server::apiConfigImportInspect(http::Exchange& ex) {
  co_await backup::apiConfigImportInspect(ex, {*backup_, blocking_, *auth_});
}

asio::awaitable<void> Server::apiConfigImportCommit(http::Exchange& ex) {
  co_await backup::apiConfigImportCommit(ex, {*backup_, blocking_, *auth_});
}

asio::awaitable<void> Server::apiConfigImportCancel(http::Exchange& ex) {
  co_await backup::apiConfigImportCancel(ex, {*backup_, blocking_, *auth_});
}

}  // namespace tavix::gateway
