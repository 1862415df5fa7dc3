// The launcher's local HTTP server, one per process, and the composition
// root of the gateway: it owns the stores' references, the threads and
// pools, and one service per area (launcher, routing, servers, ssh, and
// the workspace's connection registry and terminals), hands each area the
// narrow parts of the others it needs, and hands requests to the host
// dispatch (host_dispatch.h), which sends them to the page, the API route
// table (api_router.cpp) or a session origin.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "gateway/backup/backup_api.h"
#include "gateway/backup/backup_service.h"
#include "gateway/fixed_settings.h"
#include "gateway/host_dispatch.h"
#include "gateway/launcher/launcher_service.h"
#include "gateway/launcher/maintenance_api.h"
#include "gateway/launcher/maintenance_service.h"
#include "gateway/launcher/release_monitor.h"
#include "gateway/routing/routing_service.h"
#include "gateway/servers/servers_service.h"
#include "gateway/ssh/ssh_service.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/workspace/terminal/terminal_service.h"
#include "http/background_tasks.h"
#include "http/exchange.h"
#include "http/http_server.h"
#include "http/io_threads.h"
#include "http/page_files.h"
#include "linkclient/tls_check.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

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
  // The launcher log's folder and the log being written, for the storage
  // figures and cleanups (none when empty).
  std::string logDir;
  std::string currentLog;
  // Trust roots of the release-metadata site (the system's when empty).
  linkclient::TlsEnv releaseTls{};
};

class ApiRouter;

class Server final : public http::HttpHandler {
 public:
  // The stores outlive the server; the desktop shell owns them.
  static base::Result<std::unique_ptr<Server>> create(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<security::CredentialStore> credentials,
                                                      std::shared_ptr<security::SSHSecretStore> sshSecrets,
                                                      http::PageFiles assets, Environment env,
                                                      const std::vector<Option>& options = {});
  // Option: the saved proxy passwords.
  static Option withProxySecretStore(std::shared_ptr<security::ProxySecretStore> proxySecrets);
  // Option: the disk cache of proxied static files in `root` (created
  // owner-only), which every session's proxy then uses and the maintenance
  // pass keeps within bounds.
  static Option withStaticAssetCache(std::string root);
  ~Server() override;

  base::Status listen(std::string_view address);
  std::string address() const;
  std::string appURL() const;
  // Serves until Shutdown; an orderly shutdown is success.
  base::Status serve();
  base::Status shutdown(std::chrono::steady_clock::time_point deadline);
  // Starts learning the newest published Tavix release for the dashboard.
  void startLatestVersionRefresh();

  asio::awaitable<void> serveHttp(http::Exchange& ex) override;

  // A token from the frame's random source.
  base::Result<std::string> randomToken(size_t n);
  asio::io_context& io() { return io_; }
  // The areas.
  LauncherService& launcher() { return *launcher_; }
  RoutingService& routing() { return *routing_; }
  ServersService& servers() { return *servers_; }
  SshService& ssh() { return *ssh_; }
  ConnectionManager& connections() { return connections_; }
  // The API's route table.
  const ApiRouter& apiRouter() const { return *api_; }

 private:
  Server(http::PageFiles assets, Environment env);
  // Builds the areas once the options have been applied.
  base::Status assemble();

  // Ends the calls to remotes in flight on every network thread; with
  // `refuseNew`, later ones fail at once.
  void stopOutgoingWork(bool refuseNew);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<security::SSHSecretStore> sshSecrets_;
  std::shared_ptr<security::ProxySecretStore> proxySecrets_;
  std::shared_ptr<StaticAssetCache> staticCache_;
  Environment env_;
  http::PageFiles assets_;
  // Blocking store and secret-file work of request handlers, shared by the
  // areas: each piece is short, and four threads keep a burst of them from
  // waiting on one another without taking the machine.
  boost::asio::thread_pool blocking_{4};

  // The areas. They are declared before the io_context: its destruction
  // destroys suspended tasks, whose frames still reach them.
  ConnectionManager connections_;
  // The PIN lock; the areas below check it.
  std::unique_ptr<AuthManager> auth_;
  std::unique_ptr<TerminalService> terminals_;
  std::unique_ptr<RoutingService> routing_;
  std::unique_ptr<ServersService> servers_;
  std::unique_ptr<LauncherService> launcher_;
  // The live SSH connections and their terminals.
  std::unique_ptr<SshService> ssh_;
  // Export, inspection and commit; its work runs on blocking_, whose
  // threads are joined before it goes.
  std::unique_ptr<backup::LiveSessions> backupLive_;
  std::unique_ptr<backup::BackupService> backup_;
  std::unique_ptr<backup::BackupApi> backupApi_;
  // Cache and temporary-file upkeep; its pass runs on a thread of its own.
  std::unique_ptr<MaintenanceService> maintenance_;
  std::unique_ptr<MaintenanceApi> maintenanceApi_;
  // Its refresh task runs on io_.
  std::unique_ptr<ReleaseMonitor> latest_;
  std::unique_ptr<ApiRouter> api_;
  std::unique_ptr<HostDispatch> dispatch_;
  // Tracked tasks no request waits for (background refreshes, metric
  // sign-ins, logouts).
  http::BackgroundTasks tasks_{io_, env_.logger};

  asio::io_context io_;
  // The listener's connections are spread over io_ and the contexts of
  // further threads; declared after io_ so its destruction comes first.
  http::IoThreads ioThreads_{io_, env_.logger};
  std::unique_ptr<http::HttpServer> httpServer_;
  std::string address_;
  std::string basePort_;
  // Guards serving_, and keeps serve() from starting a listener that
  // shutdown() is closing unstarted (and the other way round).
  std::mutex serveMu_;
  bool serving_ = false;  // guarded by serveMu_
};

}  // namespace tavix::gateway
