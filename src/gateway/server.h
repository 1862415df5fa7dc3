// The launcher's local HTTP server: one per process. It owns every live
// manager and the references to the stores; every local API handler is one
// of its methods.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include "gateway/auth.h"
#include "gateway/exchange.h"
#include "gateway/http_server.h"
#include "gateway/page_files.h"
#include "gateway/proxy_transaction.h"
#include "gateway/route_resolver.h"
#include "gateway/sessions.h"
#include "gateway/settings.h"
#include "gateway/tavix_resolver.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

inline constexpr std::string_view kDisplayName = "Tavix 管理器";
inline constexpr std::string_view kVersion = "0.1.31";
inline constexpr int kActiveSessionLimit = 8;

class Server;
using Option = std::function<base::Status(Server&)>;

// What the frame needs from its surroundings beyond the stores; tests swap
// the random source and the log sink.
struct Environment {
  std::shared_ptr<base::RandomSource> random = std::make_shared<base::SystemRandom>();
  std::shared_ptr<const base::Clock> clock = std::make_shared<base::SystemClock>();
  base::Logger logger{};
  Settings settings{};
  HttpLimits httpLimits{};
  // Threads that run the listener's io_context; 0 picks from the machine.
  unsigned ioThreads = 0;
};

struct ApiRouteTable;

class Server final : public HttpHandler {
 public:
  // The stores outlive the server; the desktop shell owns them.
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<store::Store> store,
                                                   std::shared_ptr<security::credentialStore> credentials,
                                                   std::shared_ptr<security::sshSecretStore> sshSecrets,
                                                   PageFiles assets, Environment env,
                                                   const std::vector<Option>& options = {});
  // Option: the saved proxy passwords.
  static Option WithProxySecretStore(std::shared_ptr<security::proxySecretStore> proxySecrets);
  ~Server() override;

  base::Status Listen(std::string_view address);
  std::string Address() const;
  std::string AppURL() const;
  // Serves until Shutdown; an orderly shutdown is success.
  base::Status Serve();
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  asio::awaitable<void> serveHttp(Exchange& ex) override;

  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  base::Result<std::string> randomToken(size_t n);
  std::shared_ptr<std::mutex> loginMutex(const std::string& id);
  std::shared_ptr<std::mutex> refreshMutex(const std::string& id);
  void resetServerRuntime(const std::string& id);

  const Settings& settings() const { return env_.settings; }
  authManager& auth() { return *auth_; }
  connectionManager& connections() { return connections_; }
  asio::io_context& io() { return io_; }

  // Routes of the launcher, servers and SSH entries with their saved proxy
  // passwords (route_resolver.h, proxy_transaction.h).
  RouteResolver routes() const { return RouteResolver(store_, proxySecrets_); }
  // Plans a route change of one owner ("launcher" or a record id) after
  // waiting for the owner's turn (until the deadline, or
  // kProxyRouteTurnWait when none is given); the old route is the one
  // stored for the owner when its turn comes (direct for a new record).
  asio::awaitable<base::Result<proxyRouteTransaction>> prepareProxyRoute(std::string ownerId,
                                                                         std::string typedPassword,
                                                                         bool savePassword,
                                                                         model::RoutePolicy newRoute,
                                                                         route::Deadline deadline = {});
  asio::awaitable<base::Status> applyProxyTransaction(proxyRouteTransaction& tx);
  // Rollback; a failure is logged under the label and not returned.
  asio::awaitable<void> restoreProxyTransaction(proxyRouteTransaction& tx, std::string label);
  asio::awaitable<base::Status> proxySecretDelete(std::string ownerId);
  // Tavix ID lookup through the launcher's own route (tavix_resolver.h).
  asio::awaitable<base::Result<std::string>> resolveTavixID(std::string id, route::Deadline deadline = {});

 private:
  friend struct ApiRouteTable;
  Server(PageFiles assets, Environment env);

  // Host dispatch and page files.
  asio::awaitable<void> serveMain(Exchange& ex);
  asio::awaitable<void> servePageFile(Exchange& ex);
  void setLauncherHeaders(Exchange& ex) const;
  asio::awaitable<void> serveRemote(Exchange& ex, std::string serverId);
  asio::awaitable<void> serveRemoteClientStateReset(Exchange& ex);
  asio::awaitable<void> serveRemoteEntry(Exchange& ex, const std::string& serverId);

  // The API router and the rules its handlers share.
  asio::awaitable<void> serveAPI(Exchange& ex);
  // True when the caller may go on; otherwise the 401 answer is written.
  asio::awaitable<bool> requireUnlocked(Exchange& ex);
  void setAuthCookie(Exchange& ex);

  // Launcher endpoints.
  asio::awaitable<void> apiStatus(Exchange& ex);
  asio::awaitable<void> apiPinSetup(Exchange& ex);
  asio::awaitable<void> apiPinUnlock(Exchange& ex);
  asio::awaitable<void> apiPinChange(Exchange& ex);
  asio::awaitable<void> apiPinLock(Exchange& ex);
  asio::awaitable<void> apiActivity(Exchange& ex);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::credentialStore> credentials_;
  std::shared_ptr<security::sshSecretStore> sshSecrets_;
  std::shared_ptr<security::proxySecretStore> proxySecrets_;
  Environment env_;
  PageFiles assets_;
  std::unique_ptr<authManager> auth_;
  connectionManager connections_;

  std::shared_mutex statusMu_;
  std::map<std::string, model::ServerStatus> statuses_;
  std::mutex refreshMuMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> refreshMu_;
  std::mutex loginMuMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> loginMu_;
  // Per-owner turns of route changes and the pool for their secret files.
  proxyRouteChanges proxyChanges_;
  // When set, Tavix ID lookups use a copy of it; nothing sets it by default.
  std::shared_ptr<linkclient::HttpClient> tavixHTTPClient_;

  asio::io_context io_;
  std::unique_ptr<HttpServer> httpServer_;
  std::string address_;
  std::string basePort_;
  std::mutex serveMu_;
  bool serving_ = false;
};

}  // namespace tavix::gateway
