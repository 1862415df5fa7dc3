// The launcher's local HTTP server: one per process. It owns every live
// manager and the references to the stores; every local API handler is one
// of its methods.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "gateway/editor_connection_check.h"
#include "gateway/fixed_settings.h"
#include "gateway/launcher/auth.h"
#include "gateway/proxy_transaction.h"
#include "gateway/routing/route_resolver.h"
#include "gateway/servers/metrics_sessions.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/servers/tls_trust.h"
#include "gateway/sign_in.h"
#include "gateway/tavix_resolver.h"
#include "gateway/workspace/connection_registry.h"
#include "http/background_tasks.h"
#include "http/exchange.h"
#include "http/http_server.h"
#include "http/io_threads.h"
#include "http/page_files.h"
#include "linkclient/async_lock.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

inline constexpr std::string_view kDisplayName = "Tavix 管理器";
inline constexpr std::string_view kVersion = "0.1.31";
inline constexpr int kActiveSessionLimit = 8;
// Refreshes that run at once; more wait for a slot (manual) or are left to
// a later poll (background).
inline constexpr int kMaxConcurrentRefreshes = 12;

class Server;
using Option = std::function<base::Status(Server&)>;

// What the frame needs from its surroundings beyond the stores; tests swap
// the random source and the log sink.
struct Environment {
  std::shared_ptr<base::RandomSource> random = std::make_shared<base::SystemRandom>();
  std::shared_ptr<const base::Clock> clock = std::make_shared<base::SystemClock>();
  base::Logger logger{};
  Settings settings{};
  http::HttpLimits httpLimits{};
  // Threads that run the listener's io_context; 0 picks from the machine.
  unsigned ioThreads = 0;
  // Trust roots and clock of the TLS checks of remote instances (the
  // system's when empty).
  linkclient::TlsEnv remoteTls{};
};

struct ApiRouteTable;

class Server final : public http::HttpHandler {
 public:
  // The stores outlive the server; the desktop shell owns them.
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<store::Store> store,
                                                   std::shared_ptr<security::CredentialStore> credentials,
                                                   std::shared_ptr<security::SSHSecretStore> sshSecrets,
                                                   http::PageFiles assets, Environment env,
                                                   const std::vector<Option>& options = {});
  // Option: the saved proxy passwords.
  static Option WithProxySecretStore(std::shared_ptr<security::ProxySecretStore> proxySecrets);
  ~Server() override;

  base::Status Listen(std::string_view address);
  std::string Address() const;
  std::string AppURL() const;
  // Serves until Shutdown; an orderly shutdown is success.
  base::Status Serve();
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  asio::awaitable<void> serveHttp(http::Exchange& ex) override;

  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  base::Result<std::string> randomToken(size_t n);
  // Per-server locks held across a whole sign-in or refresh (refresh
  // first, then login, wherever both are taken).
  std::shared_ptr<linkclient::AsyncLock> loginMutex(const std::string& id);
  std::shared_ptr<linkclient::AsyncLock> refreshMutex(const std::string& id);
  void resetServerRuntime(const std::string& id);

  const Settings& settings() const { return env_.settings; }
  AuthManager& auth() { return *auth_; }
  ConnectionManager& connections() { return connections_; }
  asio::io_context& io() { return io_; }

  // Routes of the launcher, servers and SSH entries with their saved proxy
  // passwords (route_resolver.h, proxy_transaction.h).
  RouteResolver routes() const { return RouteResolver(store_, proxySecrets_); }
  // Plans a route change of one owner ("launcher" or a record id) after
  // waiting for the owner's turn (until the deadline, or
  // kProxyRouteTurnWait when none is given); the old route is the one
  // stored for the owner when its turn comes (direct for a new record).
  asio::awaitable<base::Result<ProxyRouteTransaction>> prepareProxyRoute(std::string ownerId, std::string typedPassword,
                                                                         bool savePassword, model::RoutePolicy newRoute,
                                                                         route::Deadline deadline = {});
  asio::awaitable<base::Status> applyProxyTransaction(ProxyRouteTransaction& tx);
  // Rollback; a failure is logged under the label and not returned.
  asio::awaitable<void> restoreProxyTransaction(ProxyRouteTransaction& tx, std::string label);
  asio::awaitable<base::Status> proxySecretDelete(std::string ownerId);
  // Tavix ID lookup through the launcher's own route (tavix_resolver.h).
  asio::awaitable<base::Result<std::string>> resolveTavixID(std::string id, route::Deadline deadline = {});
  // A record as it is reached: a Tavix ID record gets its id resolved to
  // the current address (servers_records.cpp).
  asio::awaitable<base::Result<model::Server>> runtimeServer(model::Server record, route::Deadline deadline = {});
  // Options of every remote API client and certificate observation.
  linkclient::Client::Options remoteClientOptions() const;
  // Single-use TLS trust tickets of connection tests (tls_trust.h).
  TlsTrustTickets& trustTickets() { return tlsTrustTickets_; }

  // Server statuses and background refresh (status.cpp).
  model::ServerStatus status(const std::string& id);
  void setStatus(model::ServerStatus st);
  bool applyCachedMetrics(model::ServerStatus& st, const std::string& id);
  // Queues a background refresh of the record when one is due.
  void maybeRefresh(const model::Server& record);
  // False when a refresh of the server is already queued or running (or,
  // for a background refresh, when as many as may run at once already do).
  bool enqueueRefresh(bool manual, model::Server record);
  asio::awaitable<model::ServerStatus> refreshServerNow(bool manual, model::Server record, route::Deadline deadline);
  MetricSessionManager& metricSessions() { return metricSessions_; }
  // Bumped by resetServerRuntime: work begun under an older value belongs
  // to settings that no longer hold.
  uint64_t serverGeneration(const std::string& id);
  // Clears the failure mark of a rejected password and the stored
  // suspension of background checks (sign-in, refresh, reset).
  asio::awaitable<void> clearSavedCredentialFailure(std::string id);
  // Logs a dropped remote session out on a task of its own (tracked, so
  // shutdown waits for it) within the limit.
  void logoutInBackground(std::shared_ptr<linkclient::Client> client, std::string token, std::chrono::seconds limit);

 private:
  friend struct ApiRouteTable;
  Server(http::PageFiles assets, Environment env);

  // Host dispatch and page files.
  asio::awaitable<void> serveMain(http::Exchange& ex);
  asio::awaitable<void> servePageFile(http::Exchange& ex);
  void setLauncherHeaders(http::Exchange& ex) const;
  asio::awaitable<void> serveRemote(http::Exchange& ex, std::string serverId);
  asio::awaitable<void> serveRemoteClientStateReset(http::Exchange& ex);
  asio::awaitable<void> serveRemoteEntry(http::Exchange& ex, const ActiveConnection& session);

  // The API router and the rules its handlers share.
  asio::awaitable<void> serveAPI(http::Exchange& ex);
  // True when the caller may go on; otherwise the 401 answer is written.
  asio::awaitable<bool> requireUnlocked(http::Exchange& ex);
  void setAuthCookie(http::Exchange& ex);

  // Launcher endpoints.
  asio::awaitable<void> apiStatus(http::Exchange& ex);
  asio::awaitable<void> apiPinSetup(http::Exchange& ex);
  asio::awaitable<void> apiPinUnlock(http::Exchange& ex);
  asio::awaitable<void> apiPinChange(http::Exchange& ex);
  asio::awaitable<void> apiPinLock(http::Exchange& ex);
  asio::awaitable<void> apiActivity(http::Exchange& ex);

  // Servers API (api_servers.cpp) and its managers (servers_*.cpp,
  // connection_test.cpp); each action handler gets a copy of the record.
  asio::awaitable<void> apiReorderServers(http::Exchange& ex);
  asio::awaitable<void> apiCreateServer(http::Exchange& ex);
  asio::awaitable<void> apiTestServerConnection(http::Exchange& ex);
  asio::awaitable<void> apiServerAction(http::Exchange& ex);
  asio::awaitable<void> apiUpdateServer(http::Exchange& ex, model::Server stored);
  asio::awaitable<void> apiDeleteServer(http::Exchange& ex, model::Server stored);
  asio::awaitable<void> apiServerCloneSource(http::Exchange& ex, model::Server stored);
  asio::awaitable<void> apiServerPassword(http::Exchange& ex, model::Server stored);
  asio::awaitable<void> apiServerManagementURL(http::Exchange& ex, model::Server stored);
  asio::awaitable<ApiResult<model::Server>> createServerRecord(ServerInput input);
  asio::awaitable<ApiResult<model::Server>> updateServerRecord(model::Server old, ServerInput input);
  asio::awaitable<ApiResult<bool>> deleteServerRecord(model::Server stored);
  asio::awaitable<ApiResult<ServerCloneSource>> cloneSourceOf(model::Server stored);
  asio::awaitable<ApiResult<ConnectionTestReply>> testServerConnection(ServerConnectionTestInput input);
  asio::awaitable<base::Result<ResolvedRoute>> resolveServerRouteOffThread(ExplicitPassword password,
                                                                           model::Server record);
  // The change of the saved proxy password planned for the record's new
  // route (record.route becomes the route to store), and that route
  // resolved; a failed resolution undoes the plan.
  struct PlannedServerRoute {
    ProxyRouteTransaction tx;
    ResolvedRoute route;
  };
  asio::awaitable<ApiResult<PlannedServerRoute>> planServerRoute(std::string ownerId, std::string typedProxy,
                                                                 bool saveProxy, model::Server& record);
  // The runtime record and its verified TLS identity before a save; the
  // route change is rolled back when this fails.
  asio::awaitable<ApiResult<model::Server>> verifyBeforeSave(model::Server record, const ResolvedRoute& route,
                                                             TlsTrustInput trust, ProxyRouteTransaction& tx,
                                                             route::Deadline deadline);

  // Sign-in and session upkeep (connection.cpp, api_connect.cpp).
  asio::awaitable<void> apiConnectServer(http::Exchange& ex, model::Server stored);
  asio::awaitable<void> apiDisconnectServer(http::Exchange& ex, model::Server stored);
  asio::awaitable<base::Result<ActiveConnection>> ensureConnection(std::string typedPassword, model::Server record,
                                                                   TlsTrustInput trust, route::Deadline deadline);
  asio::awaitable<base::OrderedJson> connectResponse(model::Server record);
  asio::awaitable<void> suspendSavedCredentialChecks(std::string id, std::string message, uint64_t generation);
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
  asio::awaitable<model::Server> rememberRemoteIdentity(model::Server record, RemoteIdentity seen,
                                                        bool gathered = false);
  asio::awaitable<void> logoutNow(std::shared_ptr<linkclient::Client> client, std::string token,
                                  route::Deadline deadline);
  // The stored record when it still stands for the same sign-in target
  // and the generation has not moved.
  std::optional<model::Server> currentSignInTarget(const model::Server& record, uint64_t generation);

  // Refresh and metric sessions (status.cpp).
  asio::awaitable<void> apiRefreshServer(http::Exchange& ex, model::Server stored);
  asio::awaitable<void> apiRefreshAllServers(http::Exchange& ex);
  asio::awaitable<model::ServerStatus> refreshServerLocked(bool manual, model::Server record, route::Deadline deadline,
                                                           uint64_t generation);
  asio::awaitable<base::Result<MetricSession>> ensureMetricSession(model::Server record, route::Deadline deadline,
                                                                   uint64_t generation);
  asio::awaitable<base::Result<linkclient::Overview>> backgroundOverview(model::Server record, route::Deadline deadline,
                                                                         uint64_t generation);
  // Stores the status unless the server was reset since `generation`.
  void setStatusIfCurrent(model::ServerStatus st, uint64_t generation);
  // Runs `keep` (which stores something about the server) only while the
  // generation still holds; a reset cannot slip in between.
  bool withCurrentGeneration(const std::string& id, uint64_t generation, const std::function<void()>& keep);
  // The status of a server from its raw entry, its record and its cached
  // figures (any may be absent).
  model::ServerStatus composeStatus(const std::string& id, std::optional<model::ServerStatus> raw,
                                    const model::Server* stored, const model::MetricsSnapshot* cached) const;
  void cacheMetrics(const std::string& id, const model::MetricsSnapshot& snapshot);
  // What a refresh learned of a stored server, saved with the next flush of
  // gathered figures (after another change of the same server, if any).
  void gatherServerChange(const std::string& id, store::ServerChange change);
  void scheduleGatheredFlush();
  asio::awaitable<void> flushCachedMetrics();
  // Writes what is still gathered at once (at shutdown).
  void flushGatheredNow();

  // Dashboard and preferences (api_dashboard.cpp, api_preferences.cpp).
  asio::awaitable<void> apiDashboard(http::Exchange& ex);
  asio::awaitable<void> apiPreferences(http::Exchange& ex);
  void resetInheritedRoutes();

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<security::SSHSecretStore> sshSecrets_;
  std::shared_ptr<security::ProxySecretStore> proxySecrets_;
  Environment env_;
  http::PageFiles assets_;
  std::unique_ptr<AuthManager> auth_;
  ConnectionManager connections_;

  std::shared_mutex statusMu_;
  std::map<std::string, model::ServerStatus> statuses_;
  std::mutex refreshMuMu_;
  std::map<std::string, std::shared_ptr<linkclient::AsyncLock>> refreshMu_;
  std::mutex loginMuMu_;
  std::map<std::string, std::shared_ptr<linkclient::AsyncLock>> loginMu_;
  // Per-owner turns of route changes and the pool for their secret files.
  ProxyRouteChanges proxyChanges_;
  // When set, Tavix ID lookups use a copy of it; nothing sets it by default.
  std::shared_ptr<linkclient::HttpClient> tavixHTTPClient_;
  // Blocking store and secret-file work of request handlers.
  boost::asio::thread_pool blocking_{4};
  // Single-use TLS trust tickets issued by connection tests.
  TlsTrustTickets tlsTrustTickets_{env_.clock, env_.random};

  // Background sign-ins for figures, per-server generations, and the
  // tracked tasks no request waits for. They are declared before the
  // io_context: its destruction destroys suspended tasks, whose frames
  // still reach these.
  MetricSessionManager metricSessions_{env_.clock};
  std::mutex generationMu_;
  std::map<std::string, uint64_t> generations_;
  // Background refreshes queued or running, and the slots they run in.
  std::atomic<int> refreshesInFlight_{0};
  std::shared_ptr<linkclient::AsyncLock> refreshSlots_ =
      std::make_shared<linkclient::AsyncLock>(kMaxConcurrentRefreshes);
  // Figures waiting to be written to the state file's cache, gathered so a
  // burst of refreshes costs one flush.
  std::mutex metricsCacheMu_;
  std::map<std::string, model::MetricsSnapshot> pendingMetrics_;
  std::map<std::string, store::ServerChange> pendingChanges_;
  bool metricsFlushScheduled_ = false;
  http::BackgroundTasks tasks_{io_};

  asio::io_context io_;
  // The listener's connections are spread over io_ and the contexts of
  // further threads; declared after io_ so its destruction comes first.
  http::IoThreads ioThreads_{io_};
  std::unique_ptr<http::HttpServer> httpServer_;
  std::string address_;
  std::string basePort_;
  std::mutex serveMu_;
  bool serving_ = false;
};

}  // namespace tavix::gateway
