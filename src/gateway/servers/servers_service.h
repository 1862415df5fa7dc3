// The servers area's owner: the live statuses of the stored servers and
// their background refresh, the per-server sign-in and refresh locks and
// generations, the metric sessions, the TLS trust tickets, and the
// create / update / delete transactions of the servers API. Routes come from
// the RoutingService and workspace sessions live in the ConnectionManager,
// both handed over at construction; the launcher sees it as a ServerFleet.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/keyed_locks.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/launcher/server_fleet.h"
#include "gateway/routing/routing_service.h"
#include "gateway/servers/editor_connection_check.h"
#include "gateway/servers/metrics_sessions.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/servers/tls_trust.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/workspace/terminal/server_terminals.h"
#include "http/background_tasks.h"
#include "linkclient/client.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

// Refreshes that run at once; more wait for a slot (manual) or are left to
// a later poll (background).
inline constexpr int kMaxConcurrentRefreshes = 12;

class ServersService final : public ServerFleet {
 public:
  struct Parts {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<security::CredentialStore> credentials;  // may be null
    std::shared_ptr<base::RandomSource> random;
    std::shared_ptr<const base::Clock> clock;
    base::Logger logger;
    // Trust roots and clock of the TLS checks of remote instances.
    linkclient::TlsEnv remoteTls;
    // Blocking store and secret-file work, and the tracked tasks no request
    // waits for (shutdown waits for them).
    boost::asio::thread_pool* blocking = nullptr;
    http::BackgroundTasks* tasks = nullptr;
    RoutingService* routing = nullptr;
    ConnectionManager* connections = nullptr;
    // The running terminals, closed with their server's session.
    ServerTerminals* terminals = nullptr;
    // The application's URL ("" before the listener has a port).
    std::function<std::string()> appUrl;
    // The disk cache of proxied static files every session uses; may be null.
    std::shared_ptr<StaticAssetCache> staticCache;
  };
  explicit ServersService(Parts parts);
  ~ServersService() override;

  // ServerFleet.
  std::map<std::string, model::ServerStatus> statusSnapshot() override;
  model::ServerStatus composeStatus(const std::string& id, std::optional<model::ServerStatus> raw,
                                    const model::Server* stored, const model::MetricsSnapshot* cached) const override;
  std::map<std::string, LiveState> liveSessions() override;
  int activeSessionCount() override;
  void maybeRefresh(const model::Server& record) override;
  // Drops the server's sessions, status and failure mark, and moves its
  // generation on so that work begun for the old settings keeps nothing.
  void resetServerRuntime(const std::string& id) override;

  std::optional<model::Server> storedServer(const std::string& id) const;

  // Per-server locks held across a whole sign-in or refresh (refresh
  // first, then login, wherever both are taken); a server's lock lasts as
  // long as someone holds or awaits it.
  std::shared_ptr<base::AsyncLock> loginMutex(const std::string& id);
  std::shared_ptr<base::AsyncLock> refreshMutex(const std::string& id);
  // Bumped by resetServerRuntime.
  uint64_t serverGeneration(const std::string& id);

  // Statuses and background refresh (status_refresh.cpp).
  model::ServerStatus status(const std::string& id);
  void setStatus(model::ServerStatus st);
  bool applyCachedMetrics(model::ServerStatus& st, const std::string& id);
  // False when a refresh of the server is already queued or running (or,
  // for a background refresh, when as many as may run at once already do).
  bool enqueueRefresh(bool manual, model::Server record);
  boost::asio::awaitable<model::ServerStatus> refreshServerNow(bool manual, model::Server record,
                                                               route::Deadline deadline);
  // The refresh action: the status is cleared and read again at once.
  boost::asio::awaitable<ApiResult<model::ServerStatus>> refreshManually(model::Server stored);
  struct RefreshAllCount {
    int64_t scheduled = 0;
    int64_t total = 0;
  };
  // Queues a manual refresh of every server that can be reached at all.
  boost::asio::awaitable<RefreshAllCount> refreshAll();
  MetricSessionManager& metricSessions() { return metricSessions_; }
  // Writes what refreshes still have gathered for the state file at once
  // (at shutdown, after the background tasks have stopped).
  void flushGatheredNow();

  // Records (servers_create.cpp, servers_update.cpp, servers_records.cpp).
  boost::asio::awaitable<ApiResult<model::Server>> createServerRecord(ServerInput input);
  boost::asio::awaitable<ApiResult<model::Server>> updateServerRecord(model::Server old, ServerInput input);
  boost::asio::awaitable<ApiResult<bool>> deleteServerRecord(model::Server stored);
  boost::asio::awaitable<ApiResult<ServerCloneSource>> cloneSourceOf(model::Server stored);
  boost::asio::awaitable<base::Status> reorderServers(std::vector<std::string> serverIds);
  boost::asio::awaitable<base::Result<std::optional<std::string>>> savedPassword(std::string id);
  // The editor's connection test (editor_connection_check.cpp).
  boost::asio::awaitable<ApiResult<ConnectionTestReply>> testServerConnection(ServerConnectionTestInput input);

  // A record as it is reached: a Tavix ID record gets its id resolved to
  // the current address.
  boost::asio::awaitable<base::Result<model::Server>> runtimeServer(model::Server record,
                                                                    route::Deadline deadline = {});
  boost::asio::awaitable<base::Result<ResolvedRoute>> resolveServerRouteOffThread(ExplicitPassword password,
                                                                                  model::Server record);
  // Options of every remote API client and certificate observation.
  linkclient::Client::Options remoteClientOptions() const;
  TlsTrustTickets& trustTickets() { return tlsTrustTickets_; }

  // Sign-in and session upkeep (sign_in.cpp, connect_api.cpp).
  // The reply of the connect action when the live session still serves the
  // record on the same route; otherwise that session is dropped.
  boost::asio::awaitable<std::optional<base::OrderedJson>> reuseLiveSession(model::Server stored);
  boost::asio::awaitable<base::Result<ActiveConnection>> ensureConnection(std::string typedPassword,
                                                                          model::Server record, TlsTrustInput trust,
                                                                          route::Deadline deadline);
  boost::asio::awaitable<base::OrderedJson> connectResponse(model::Server record);
  // Ends the server's terminals and workspace session and logs it out.
  boost::asio::awaitable<void> disconnect(std::string id);
  // Clears the failure mark of a rejected password and the stored
  // suspension of background checks (sign-in, refresh, reset).
  boost::asio::awaitable<void> clearSavedCredentialFailure(std::string id);
  // Logs a dropped remote session out on a task of its own (tracked, so
  // shutdown waits for it) within the limit.
  void logoutInBackground(std::shared_ptr<linkclient::Client> client, std::string token, std::chrono::seconds limit);

 private:
  // The change of the saved proxy password planned for the record's new
  // route (record.route becomes the route to store), and that route
  // resolved; a failed resolution undoes the plan.
  struct PlannedServerRoute {
    ProxyRouteTransaction tx;
    ResolvedRoute route;
  };
  boost::asio::awaitable<ApiResult<PlannedServerRoute>> planServerRoute(std::string ownerId, std::string typedProxy,
                                                                        bool saveProxy, model::Server& record);
  // The runtime record and its verified TLS identity before a save; the
  // route change is rolled back when this fails.
  boost::asio::awaitable<ApiResult<model::Server>> verifyBeforeSave(model::Server record, const ResolvedRoute& route,
                                                                    TlsTrustInput trust, ProxyRouteTransaction& tx,
                                                                    route::Deadline deadline);

  boost::asio::awaitable<void> suspendSavedCredentialChecks(std::string id, std::string message, uint64_t generation);
  // What the record's target said about itself; blanks say nothing.
  struct RemoteIdentity {
    std::string version;
    std::string instanceId;
    bool authenticated = false;  // seen after signing in, not by a probe
  };
  // Stores what is new of it in one save while the record's target is the
  // stored one, and shows the version in the status. Pass a named value:
  // g++ 12 frees a braced temporary argument of a coroutine twice.
  // A refresh gathers it into the next flush of figures instead.
  boost::asio::awaitable<model::Server> rememberRemoteIdentity(model::Server record, RemoteIdentity seen,
                                                               bool gathered = false);
  boost::asio::awaitable<void> logoutNow(std::shared_ptr<linkclient::Client> client, std::string token,
                                         route::Deadline deadline);
  // The stored record when it still stands for the same sign-in target
  // and the generation has not moved.
  std::optional<model::Server> currentSignInTarget(const model::Server& record, uint64_t generation);

  boost::asio::awaitable<model::ServerStatus> refreshServerLocked(bool manual, model::Server record,
                                                                  route::Deadline deadline, uint64_t generation);
  boost::asio::awaitable<base::Result<MetricSession>> ensureMetricSession(model::Server record,
                                                                          route::Deadline deadline,
                                                                          uint64_t generation);
  boost::asio::awaitable<base::Result<linkclient::Overview>> backgroundOverview(model::Server record,
                                                                                route::Deadline deadline,
                                                                                uint64_t generation);
  // Stores the status unless the server was reset since `generation`.
  void setStatusIfCurrent(model::ServerStatus st, uint64_t generation);
  // Runs `keep` (which stores something about the server) only while the
  // generation still holds; a reset cannot slip in between.
  bool withCurrentGeneration(const std::string& id, uint64_t generation, const std::function<void()>& keep);
  void cacheMetrics(const std::string& id, const model::MetricsSnapshot& snapshot);
  // What a refresh learned of a stored server, saved with the next flush of
  // gathered figures (after another change of the same server, if any).
  void gatherServerChange(const std::string& id, store::ServerChange change);
  void scheduleGatheredFlush();
  boost::asio::awaitable<void> flushCachedMetrics();

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<base::RandomSource> random_;
  std::shared_ptr<const base::Clock> clock_;
  base::Logger logger_;
  linkclient::TlsEnv remoteTls_;
  boost::asio::thread_pool& blocking_;
  http::BackgroundTasks& tasks_;
  RoutingService& routing_;
  ConnectionManager& connections_;
  ServerTerminals& terminals_;
  std::function<std::string()> appUrl_;
  std::shared_ptr<StaticAssetCache> staticCache_;

  std::shared_mutex statusMu_;
  std::map<std::string, model::ServerStatus> statuses_;
  base::KeyedLocks refreshLocks_;
  base::KeyedLocks loginLocks_;
  // Single-use TLS trust tickets issued by connection tests.
  TlsTrustTickets tlsTrustTickets_{clock_, random_};
  // Background sign-ins for figures.
  MetricSessionManager metricSessions_{clock_};
  std::mutex generationMu_;
  std::map<std::string, uint64_t> generations_;
  // Background refreshes queued or running, and the slots they run in.
  std::atomic<int> refreshesInFlight_{0};
  std::shared_ptr<base::AsyncLock> refreshSlots_ = std::make_shared<base::AsyncLock>(kMaxConcurrentRefreshes);
  // Figures waiting to be written to the state file's cache, gathered so a
  // burst of refreshes costs one flush.
  std::mutex metricsCacheMu_;
  std::map<std::string, model::MetricsSnapshot> pendingMetrics_;
  std::map<std::string, store::ServerChange> pendingChanges_;
  bool metricsFlushScheduled_ = false;
};

}  // namespace tavix::gateway
