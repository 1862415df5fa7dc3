#include "app/startup.h"

#include "base/text.h"
#include "webui/embed.h"

namespace tavix::app {

Launcher::Launcher() = default;
Launcher::~Launcher() = default;

base::Status Launcher::start(std::string_view listenAddress) {
  const auto started = std::chrono::steady_clock::now();
  gateway::Environment env;
  env.logger = logger_;
  auto server = gateway::Server::New(webui::pageFiles(), std::move(env));
  if (!server) return base::fail(base::Error::wrap("gateway create failed: ", server.error()));
  server_ = std::move(*server);

  std::string address(base::trimSpace(listenAddress));
  if (address.empty()) address = kDefaultListenAddress;
  if (auto st = server_->Listen(address); !st) return st;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger_.logf("listening on %s elapsed_ms=%lld", server_->Address().c_str(), static_cast<long long>(elapsed.count()));
  return {};
}

base::Status Launcher::run() {
  {
    std::lock_guard lock(stopMu_);
    if (stopRequested_) return {};
    serving_ = true;
  }
  return server_->Serve();
}

void Launcher::requestStop() {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = true;
  }
  if (!server_) return;
  const auto started = std::chrono::steady_clock::now();
  auto st = server_->Shutdown(started + kShutdownDeadline);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!st) logger_.logf("shutdown: %s", st.error().message().c_str());
  logger_.logf("shutdown finished elapsed_ms=%lld", static_cast<long long>(elapsed.count()));
}

}  // namespace tavix::app
