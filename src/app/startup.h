// The launcher's start-up and orderly shutdown, apart from the process
// entry so tests can drive it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "gateway/server.h"

namespace tavix::app {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:19788";
inline constexpr std::chrono::seconds kShutdownDeadline{5};

class Launcher {
 public:
  Launcher();
  ~Launcher();

  // Builds the launcher server and listens; an empty or blank address means
  // the default one.
  base::Status start(std::string_view listenAddress);
  // Serves until requestStop; then shuts down within the deadline.
  base::Status run();
  void requestStop();

  std::string appURL() const { return server_ ? server_->AppURL() : std::string(); }
  std::string address() const { return server_ ? server_->Address() : std::string(); }
  base::Logger& logger() { return logger_; }

 private:
  base::Logger logger_;
  std::unique_ptr<gateway::Server> server_;
  std::mutex stopMu_;
  bool stopRequested_ = false;
  bool serving_ = false;
};

}  // namespace tavix::app
