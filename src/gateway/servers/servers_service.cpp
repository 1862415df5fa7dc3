#include "gateway/servers/servers_service.h"

#include "gateway/servers/sign_in.h"
#include "http/offload.h"

namespace tavix::gateway {

namespace asio = boost::asio;

ServersService::ServersService(Parts parts)
    : store_(std::move(parts.store)),
      credentials_(std::move(parts.credentials)),
      random_(std::move(parts.random)),
      clock_(std::move(parts.clock)),
      logger_(std::move(parts.logger)),
      remoteTls_(std::move(parts.remoteTls)),
      blocking_(*parts.blocking),
      tasks_(*parts.tasks),
      routing_(*parts.routing),
      connections_(*parts.connections),
      terminals_(*parts.terminals),
      appUrl_(std::move(parts.appUrl)),
      staticCache_(std::move(parts.staticCache)) {}

ServersService::~ServersService() = default;

std::map<std::string, model::ServerStatus> ServersService::statusSnapshot() {
  std::shared_lock lock(statusMu_);
  return statuses_;
}

std::map<std::string, ServerFleet::LiveState> ServersService::liveSessions() {
  std::map<std::string, LiveState> out;
  for (auto& [id, fingerprint] : connections_.liveRouteFingerprints()) {
    LiveState& live = out[id];
    live.workspace = true;
    live.routeFingerprints.push_back(std::move(fingerprint));
  }
  for (auto& [id, fingerprint] : metricSessions_.liveRouteFingerprints())
    out[id].routeFingerprints.push_back(std::move(fingerprint));
  for (const auto& id : connections_.authFailures()) out[id].authFailed = true;
  return out;
}

int ServersService::activeSessionCount() { return connections_.count(); }

std::optional<model::Server> ServersService::storedServer(const std::string& id) const { return store_->server(id); }

std::shared_ptr<base::AsyncLock> ServersService::loginMutex(const std::string& id) { return loginLocks_.lockOf(id); }

std::shared_ptr<base::AsyncLock> ServersService::refreshMutex(const std::string& id) {
  return refreshLocks_.lockOf(id);
}

void ServersService::resetServerRuntime(const std::string& id) {
  terminals_.closeServerTerminals(id);
  {
    // Work still on its way for the old settings sees the new generation
    // and keeps nothing.
    std::lock_guard lock(generationMu_);
    ++generations_[id];
  }
  // The caller never waits for the network; each logout has its own
  // deadline and keeps its client alive until it ends.
  if (auto session = connections_.remove(id); session && session->client) {
    logoutInBackground(session->client, session->token, kBackgroundLogoutLimit);
  }
  if (auto metrics = metricSessions_.remove(id); metrics && metrics->client) {
    logoutInBackground(metrics->client, metrics->token, kBackgroundLogoutLimit);
  }
  {
    std::unique_lock lock(statusMu_);
    statuses_.erase(id);
  }
  // The mark lives in memory; a stored suspension is lifted off the
  // network threads.
  connections_.clearAuthFailure(id);
  if (auto stored = store_->server(id); stored && stored->backgroundCheckSuspended) {
    tasks_.spawn([this, id]() -> asio::awaitable<void> { co_await clearSavedCredentialFailure(id); });
  }
}

asio::awaitable<base::Status> ServersService::reorderServers(std::vector<std::string> serverIds) {
  co_return co_await http::offload(blocking_, [&] { return store_->reorderServers(serverIds); });
}

asio::awaitable<base::Result<std::optional<std::string>>> ServersService::savedPassword(std::string id) {
  co_return co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), id); });
}

}  // namespace tavix::gateway
