#include "gateway/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "base/outgoing_stop.h"
#include "base/text.h"
#include "gateway/api_router.h"
#include "gateway/listen_address.h"
#include "linkclient/client.h"
#include "route/close_on_exec.h"

namespace tavix::gateway {
namespace {

// What an import that replaces or appends servers and SSH entries asks of
// the live sessions.
class ServersLiveSessions final : public backup::LiveSessions {
 public:
  ServersLiveSessions(ServersService& servers, SshService& ssh) : servers_(servers), ssh_(ssh) {}
  void resetServer(const std::string& id) override { servers_.resetServerRuntime(id); }
  void resetSSHEntry(const std::string& id) override { ssh_.resetEntry(id); }

 private:
  ServersService& servers_;
  SshService& ssh_;
};

// The maintenance pass's view of the static asset cache.
class StaticCacheSpace final : public CacheSpace {
 public:
  explicit StaticCacheSpace(std::shared_ptr<StaticAssetCache> cache) : cache_(std::move(cache)) {}
  std::string root() const override { return cache_->root(); }
  DiskUsage usage() override {
    const StaticCacheUsage u = cache_->usage();
    return {u.bytes, u.files};
  }
  base::Status prune(std::chrono::nanoseconds maxAge, int64_t byteLimit,
                     const std::function<bool()>& stopRequested) override {
    return cache_->prune(maxAge, byteLimit, stopRequested).status;
  }
  base::Status clear() override { return cache_->clear(); }

 private:
  std::shared_ptr<StaticAssetCache> cache_;
};

}  // namespace

Server::Server(http::PageFiles assets, Environment env)
    : env_(std::move(env)),
      assets_(std::move(assets)),
      connections_(env_.clock, env_.random, env_.settings.parentHost) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::create(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<security::CredentialStore> credentials,
                                                     std::shared_ptr<security::SSHSecretStore> sshSecrets,
                                                     http::PageFiles assets, Environment env,
                                                     const std::vector<Option>& options) {
  std::unique_ptr<Server> s(new Server(std::move(assets), std::move(env)));
  s->store_ = std::move(store);
  s->credentials_ = std::move(credentials);
  s->sshSecrets_ = std::move(sshSecrets);
  for (const auto& option : options) {
    if (auto st = option(*s); !st) return base::fail(st.error());
  }
  if (auto st = s->assemble(); !st) return base::fail(st.error());
  return s;
}

base::Status Server::assemble() {
  latest_ = std::make_unique<ReleaseMonitor>(
      io_, ReleaseMonitor::Options{.metadataUrl = releaseMetadataUrl(env_.settings.releaseBaseUrl),
                                   .tlsEnv = env_.releaseTls});
  routing_ = std::make_unique<RoutingService>(store_, proxySecrets_, env_.settings.tavixResolverBaseUrl, env_.logger);

  // The PIN lock comes first: the terminals of both kinds check it, and the
  // launcher area that serves it is built last, on top of the others.
  auto auth = AuthManager::create(store_.get(), env_.random, env_.clock);
  if (!auth) return base::fail(auth.error());
  auth_ = std::move(*auth);

  TerminalService::Parts terminals;
  terminals.store = store_;
  terminals.random = env_.random;
  terminals.clock = env_.clock;
  terminals.blocking = &blocking_;
  terminals.connections = &connections_;
  terminals.appOrigin = [this] {
    const std::string app = appURL();
    return app.empty() ? app : app.substr(0, app.size() - 1);
  };
  terminals.lock = auth_.get();
  terminals_ = std::make_unique<TerminalService>(std::move(terminals));

  ServersService::Parts servers;
  servers.store = store_;
  servers.credentials = credentials_;
  servers.random = env_.random;
  servers.clock = env_.clock;
  servers.logger = env_.logger;
  servers.remoteTls = env_.remoteTls;
  servers.blocking = &blocking_;
  servers.tasks = &tasks_;
  servers.routing = routing_.get();
  servers.connections = &connections_;
  servers.terminals = terminals_.get();
  servers.appUrl = [this] { return appURL(); };
  servers.staticCache = staticCache_;
  servers_ = std::make_unique<ServersService>(std::move(servers));

  SshService::Parts ssh;
  ssh.clock = env_.clock;
  ssh.random = env_.random;
  ssh.lock = auth_.get();
  ssh.store = store_;
  ssh.sshSecrets = sshSecrets_;
  ssh.routing = routing_.get();
  ssh.blocking = &blocking_;
  ssh.logger = env_.logger;
  ssh_ = std::make_unique<SshService>(std::move(ssh));

  LauncherService::Parts launcher;
  launcher.store = store_;
  launcher.credentials = credentials_;
  launcher.random = env_.random;
  launcher.clock = env_.clock;
  launcher.auth = auth_.get();
  launcher.blocking = &blocking_;
  launcher.routing = routing_.get();
  launcher.servers = servers_.get();
  launcher.ssh = ssh_.get();
  launcher.listenerAddress = [this] { return address(); };
  launcher.latestVersion = [monitor = latest_.get()] { return monitor->current(); };
  auto created = LauncherService::create(std::move(launcher));
  if (!created) return base::fail(created.error());
  launcher_ = std::move(*created);

  backupLive_ = std::make_unique<ServersLiveSessions>(*servers_, *ssh_);
  backup_ = std::make_unique<backup::BackupService>(backup::BackupDeps{
      store_, credentials_, sshSecrets_, proxySecrets_, env_.random, env_.clock, env_.logger, backupLive_.get()});
  backupApi_ = std::make_unique<backup::BackupApi>(backup::BackupApi{*backup_, blocking_, launcher_->auth()});

  MaintenanceService::Parts maintenance;
  if (staticCache_) maintenance.cache = std::make_shared<StaticCacheSpace>(staticCache_);
  maintenance.logDir = env_.logDir;
  maintenance.currentLog = env_.currentLog;
  maintenance.clock = env_.clock;
  maintenance.logger = env_.logger;
  maintenance_ = std::make_unique<MaintenanceService>(std::move(maintenance));
  maintenanceApi_ = std::make_unique<MaintenanceApi>(MaintenanceApi{*maintenance_, blocking_});

  api_ = std::make_unique<ApiRouter>(
      ApiRouter::Areas{*launcher_, *servers_, *backupApi_, *ssh_, *terminals_, *maintenanceApi_});
  dispatch_ =
      std::make_unique<HostDispatch>(HostDispatch::Parts{env_.settings, assets_, *api_, connections_, *launcher_});
  // Without a cache there is nothing for the pass to keep.
  maintenance_->start();
  return {};
}

Option Server::withProxySecretStore(std::shared_ptr<security::ProxySecretStore> proxySecrets) {
  return [proxySecrets](Server& s) -> base::Status {
    s.proxySecrets_ = proxySecrets;
    return {};
  };
}

Option Server::withStaticAssetCache(std::string root) {
  return [root = std::move(root)](Server& s) -> base::Status {
    StaticCacheOptions options;
    options.clock = s.env_.clock;
    auto cache = newStaticAssetCache(root, std::move(options));
    if (!cache) return base::fail(cache.error());
    s.staticCache_ = std::move(*cache);
    return {};
  };
}

void Server::startLatestVersionRefresh() { latest_->start(env_.logger); }

base::Status Server::listen(std::string_view address) {
  auto endpoint = parseListenAddress(base::trimSpace(address));
  if (!endpoint) return base::fail(base::Error::wrap("listen on launcher address: ", endpoint.error()));
  asio::ip::tcp::acceptor acceptor(io_);
  boost::system::error_code ec;
  ec = route::openCloseOnExec(acceptor, endpoint->protocol());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::failMsg("listen on launcher address: listen tcp " + endpoint->address().to_string() + ":" +
                         std::to_string(endpoint->port()) + ": " + ec.message());
  }
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return base::failMsg("launcher listener did not return a TCP address");
  basePort_ = std::to_string(local.port());
  address_ = (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) + ":" +
             basePort_;
  connections_.setBasePort(basePort_);
  httpServer_ = std::make_unique<http::HttpServer>(
      io_, std::move(acceptor), *this, env_.httpLimits, [this]() -> asio::io_context& { return ioThreads_.next(); },
      env_.logger);
  return {};
}

asio::awaitable<void> Server::serveHttp(http::Exchange& ex) { co_await dispatch_->serve(ex); }

base::Result<std::string> Server::randomToken(size_t n) { return base::randomToken(*env_.random, n); }

std::string Server::address() const { return address_; }

std::string Server::appURL() const {
  if (basePort_.empty()) return {};
  return "http://" + env_.settings.appHost() + ":" + basePort_ + "/";
}

base::Status Server::serve() {
  if (!httpServer_) return base::failMsg("launcher server is not listening");
  {
    std::lock_guard lock(serveMu_);
    if (httpServer_->closed()) return {};
    serving_ = true;
    unsigned threads = env_.ioThreads;
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    ioThreads_.prepare(threads);
  }
  httpServer_->start();
  ioThreads_.run();
  return {};
}

void Server::stopOutgoingWork(bool refuseNew) {
  ioThreads_.forEachContext([refuseNew](asio::io_context& io) { base::stopOutgoing(io, refuseNew); });
}

base::Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  // Calls to remotes in flight end now, so the page requests waiting on
  // them are answered within the deadline; the logouts below start after.
  stopOutgoingWork(false);
  // A cleanup pass stops before its next file; the release fetch in flight
  // is dropped.
  if (maintenance_) maintenance_->shutdown();
  bool serving;
  {
    std::lock_guard lock(serveMu_);
    serving = httpServer_ && serving_;
  }
  // Without a running listener the refresh task never ran: the io_context
  // drops it when it goes.
  if (latest_) (void)latest_->stop(serving ? deadline : std::chrono::steady_clock::now());
  // A running export or commit finishes first: a commit cut short would
  // leave secrets written for a state that never got stored.
  if (backup_ && !backup_->close(deadline)) env_.logger.logf("configuration backup work still running at shutdown");
  if (!httpServer_) {
    if (ssh_) ssh_->closeAll();
    return {};
  }
  {
    std::lock_guard lock(serveMu_);
    serving = serving_;
    if (!serving) httpServer_->closeUnstarted();
  }
  if (!serving) {
    if (ssh_) ssh_->closeAll();
    return {};
  }
  // Background refreshes, metric sign-ins and pending logouts stop first,
  // so none of them registers a session after the registry is emptied.
  (void)tasks_.cancelAndJoin(deadline);
  // What refreshes gathered for the state file is never lost to a shutdown.
  servers_->flushGatheredNow();
  // Terminal relays end before their sessions are logged out.
  terminals_->closeAllTerminals();
  // Remote sessions are logged out while the listener still runs the
  // io_context that carries their connections.
  auto loggedOut = asio::co_spawn(io_, connections_.closeAll(deadline), asio::use_future);
  loggedOut.wait_until(deadline);
  auto metricsLoggedOut = asio::co_spawn(io_, servers_->metricSessions().closeAll(deadline), asio::use_future);
  metricsLoggedOut.wait_until(deadline);
  // From here nothing goes out: what a request started meanwhile, or a
  // logout still waiting on its remote, ends, and later calls fail at once.
  stopOutgoingWork(true);
  // SSH terminals and connections end while the listener's threads still
  // run the terminals' sockets, so each gets its closing frame.
  if (ssh_) ssh_->closeAll();
  terminals_->closeAllPassThrough();
  // Refreshes of stale cache entries run on the listener's threads: they
  // end while those still run.
  if (staticCache_ && !staticCache_->shutdown(deadline))
    env_.logger.logf("static cache refreshes still running at shutdown");
  auto closed = httpServer_->shutdown(deadline);
  ioThreads_.release();
  return closed;
}

}  // namespace tavix::gateway
