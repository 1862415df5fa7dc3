/*
 * Brings the launcher up in a fixed order, serves, and lets another thread stop it. start() opens
 * the stores, hands them to the gateway server and listens; run() then blocks in the server's
 * serve call. requestStop() comes from a different thread than run(), so the two meet in the stop
 * flag, the running flag and the deadline, all under stopMu_. waitServeEnded() follows a stop and
 * tells the caller whether run() got out in time.
 */
#include "app/startup.h"

#include "app/launcher_settings.h"
#include "base/text.h"
#include "platform/credential_vault.h"
#include "platform/data_protection.h"
#include "platform/launcher_log.h"
#include "platform/paths.h"
#include "security/leftover_cleanup.h"
#include "webui/embed.h"

namespace tavix::app {

Launcher::Launcher(std::shared_ptr<const platform::Environment> env, base::Logger logger, std::string folderName)
    : env_(std::move(env)), logger_(std::move(logger)), folderName_(std::move(folderName)) {}
Launcher::~Launcher() = default;

base::Status Launcher::openStores() {
  auto dataDir = platform::dataDirectory(*env_, folderName_);
  if (!dataDir) return base::fail(base::Error::wrap("resolve data directory: ", dataDir.error()));
  auto keyPath = platform::sealKeyPath(*env_, folderName_);
  if (!keyPath) return base::fail(base::Error::wrap("resolve local data directory: ", keyPath.error()));

  store::StoreOptions options;
  options.logger = logger_.withPrefix("[store] ");
  dataDir_ = *dataDir;
  auto opened = store::Store::open(*dataDir, std::move(options));
  if (!opened) return base::fail(base::Error::wrap("open state store: ", opened.error()));
  store_ = std::move(*opened);

  // One protector, built on the seal key's path, serves the credential vault and both secret
  // stores.
  auto protector = std::make_shared<const platform::DataProtector>(*keyPath);
  auto vault = platform::CredentialVault::open(*dataDir, protector);
  if (!vault) return base::fail(base::Error::wrap("open credential vault: ", vault.error()));
  auto credentials = std::make_shared<security::VaultCredentialStore>(*vault);
  auto ssh = security::NewSSHSecretStore(store_->dataPath(), protector);
  if (!ssh) return base::fail(base::Error::wrap("open SSH secret store: ", ssh.error()));
  auto proxy = security::NewProxySecretStore(store_->dataPath(), protector);
  if (!proxy) return base::fail(base::Error::wrap("open proxy secret store: ", proxy.error()));
  // Set only once all three have opened, so a failure above leaves these members null.
  credentials_ = credentials;
  sshSecrets_ = *ssh;
  proxySecrets_ = *proxy;

  // Runs with every store open and before start() creates the server, so no request is being
  // served while leftovers are removed.
  const security::SecretStoresAtStart stores{*credentials, **ssh, **proxy, *protector};
  for (const auto& line : security::removeLeftovers(stores, store_->snapshot(), store_->loadReport().recovered))
    logger_.logf("%s", line.c_str());
  return {};
}

base::Status Launcher::start(std::string_view listenAddress) {
  const auto started = std::chrono::steady_clock::now();
  if (auto st = openStores(); !st) return st;

  gateway::Environment env;
  env.logger = logger_;
  auto settings = settingsFromEnvironment(*env_);
  if (!settings) return base::fail(settings.error());
  env.settings = std::move(*settings);
  env.logDir = platform::launcherLogDirectory(*env_, folderName_);
  env.currentLog = platform::joinPath(env.logDir, platform::kLauncherLogFileName);
  // Copied now because env is moved into the server below.
  parentHost_ = env.settings.parentHost;
  const std::string cacheRoot = platform::joinPath(dataDir_, kStaticCacheFolderName);
  auto server = gateway::Server::create(
      store_, credentials_, sshSecrets_, webui::pageFiles(), std::move(env),
      {gateway::Server::withProxySecretStore(proxySecrets_), gateway::Server::withStaticAssetCache(cacheRoot)});
  // On failure server_ stays null: appURL() and address() then return empty strings and
  // requestStop() has nothing to shut down.
  if (!server) return base::fail(base::Error::wrap("gateway create failed: ", server.error()));
  server_ = std::move(*server);
  server_->startLatestVersionRefresh();

  std::string address(base::trimSpace(listenAddress));
  if (address.empty()) address = kDefaultListenAddress;
  if (auto st = server_->listen(address); !st) return st;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger_.logf("listening on %s elapsed_ms=%lld", server_->address().c_str(), static_cast<long long>(elapsed.count()));
  return {};
}

base::Status Launcher::run() {
  {
    std::lock_guard lock(stopMu_);
    // A stop that came before run() ends it here as a success, without serving. Checking and
    // setting running_ under one lock leaves no gap between the two for a stop to slip into.
    if (stopRequested_) return {};
    running_ = true;
  }
  auto served = server_->serve();
  {
    // Cleared under the lock, so a waiter can't test the old value and then miss the notification.
    std::lock_guard lock(stopMu_);
    running_ = false;
  }
  served_.notify_all();
  return served;
}

bool Launcher::waitServeEnded() {
  std::unique_lock lock(stopMu_);
  // For a stop requested at 0 s the deadline is 5 s and this wait ends at 6 s, however long the
  // shutdown itself took. When run() is not serving, the predicate holds at once.
  const auto until = stopDeadline_.value_or(std::chrono::steady_clock::now() + kShutdownDeadline) + kServeEndGrace;
  return served_.wait_until(lock, until, [this] { return !running_; });
}

bool Launcher::closeToTray() const { return store_ && store_->snapshot().preferences.closeToTray; }

base::Status Launcher::requestStop() {
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = true;
    // Only the first request sets the deadline waitServeEnded() counts from; repeating the stop
    // doesn't push it back.
    if (!stopDeadline_) stopDeadline_ = started + kShutdownDeadline;
  }
  // Without a server the flag set above is still enough to make a later run() return.
  if (!server_) return {};
  auto st = server_->shutdown(started + kShutdownDeadline);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!st) logger_.logf("shutdown: %s", st.error().message().c_str());
  logger_.logf("shutdown finished elapsed_ms=%lld", static_cast<long long>(elapsed.count()));
  return st;
}

}  // namespace tavix::app
