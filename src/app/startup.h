// The launcher's start-up and orderly shutdown, apart from the process
// entry so tests can drive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/instance_isolation.h"
#include "base/error.h"
#include "base/log.h"
#include "gateway/server.h"
#include "platform/environment.h"
#include "store/store.h"

namespace tavix::app {

inline constexpr std::chrono::seconds kShutdownDeadline{5};
// How long after the shutdown deadline the serve call may take to return
// (its threads finishing what the shutdown closed) before the process ends
// without it.
inline constexpr std::chrono::seconds kServeEndGrace{1};
// The static asset cache's folder in the data directory.
inline constexpr std::string_view kStaticCacheFolderName = "remote-static-cache";

class Launcher {
 public:
  explicit Launcher(std::shared_ptr<const platform::Environment> env = std::make_shared<platform::ProcessEnvironment>(),
                    base::Logger logger = base::Logger(), std::string folderName = "TavixRemoteLogin");
  ~Launcher();

  // Opens the stores, builds the launcher server and listens; a blank
  // address means the default one.
  base::Status start(std::string_view listenAddress);
  // Serves until requestStop; then shuts down within the deadline.
  base::Status run();
  // Stops the launcher server within the deadline; an error when the
  // deadline passed with work still running (its threads are then left
  // behind as they stand).
  base::Status requestStop();
  // Waits until run() has returned, at most until kServeEndGrace past the
  // deadline of the stop (of now, without one). False when it still runs:
  // something the shutdown did not end keeps the launcher's threads busy.
  bool waitServeEnded();

  // The stored preference; false before start or when the state is gone.
  bool closeToTray() const;

  std::string appURL() const { return server_ ? server_->appURL() : std::string(); }
  std::string address() const { return server_ ? server_->address() : std::string(); }
  // The shared parent of the launcher's host names.
  const std::string& parentHost() const { return parentHost_; }
  base::Logger& logger() { return logger_; }

 private:
  base::Status openStores();

  std::shared_ptr<const platform::Environment> env_;
  base::Logger logger_;
  std::string folderName_;
  std::string parentHost_;
  std::string dataDir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<security::SSHSecretStore> sshSecrets_;
  std::shared_ptr<security::ProxySecretStore> proxySecrets_;
  std::unique_ptr<gateway::Server> server_;
  std::mutex stopMu_;
  std::condition_variable served_;
  bool stopRequested_ = false;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> stopDeadline_;
};

}  // namespace tavix::app
