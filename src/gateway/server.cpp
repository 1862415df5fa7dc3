#include "gateway/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdarg>
#include <cstdio>

#include "base/text.h"
#include "linkclient/client.h"

namespace tavix::gateway {
namespace {

// The listener serves the per-session hosts and the API, neither of which is
// meant for the network.
bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && (a.to_v6().is_loopback() || (a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127));
}

base::Result<asio::ip::tcp::endpoint> parseListenAddress(std::string_view address) {
  if (address.empty()) address = "127.0.0.1:0";
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::failMsg("address " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host would mean every interface.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return base::failMsg("address " + std::string(address) + ": not a loopback IP address");
  if (!isLoopback(ip)) return base::failMsg("address " + std::string(address) + ": not a loopback address");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return base::failMsg("address " + std::string(address) + ": invalid port");
  }
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
}

}  // namespace

Server::Server(http::PageFiles assets, Environment env)
    : env_(std::move(env)),
      assets_(std::move(assets)),
      connections_(env_.clock, env_.random, env_.settings.parentHost) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<security::CredentialStore> credentials,
                                                  std::shared_ptr<security::SSHSecretStore> sshSecrets,
                                                  http::PageFiles assets, Environment env,
                                                  const std::vector<Option>& options) {
  auto auth = AuthManager::create(store.get(), env.random, env.clock);
  if (!auth) return base::fail(auth.error());
  std::unique_ptr<Server> s(new Server(std::move(assets), std::move(env)));
  s->store_ = std::move(store);
  s->credentials_ = std::move(credentials);
  s->sshSecrets_ = std::move(sshSecrets);
  s->auth_ = std::move(*auth);
  for (const auto& option : options) {
    if (auto st = option(*s); !st) return base::fail(st.error());
  }
  return s;
}

Option Server::WithProxySecretStore(std::shared_ptr<security::ProxySecretStore> proxySecrets) {
  return [proxySecrets](Server& s) -> base::Status {
    s.proxySecrets_ = proxySecrets;
    return {};
  };
}

base::Status Server::Listen(std::string_view address) {
  auto endpoint = parseListenAddress(base::trimSpace(address));
  if (!endpoint) return base::fail(base::Error::wrap("listen on launcher address: ", endpoint.error()));
  asio::ip::tcp::acceptor acceptor(io_);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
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
  httpServer_ = std::make_unique<http::HttpServer>(io_, std::move(acceptor), *this, env_.httpLimits,
                                                   [this]() -> asio::io_context& { return ioThreads_.next(); });
  return {};
}

std::string Server::Address() const { return address_; }

std::string Server::AppURL() const {
  if (basePort_.empty()) return {};
  return "http://" + env_.settings.appHost() + ":" + basePort_ + "/";
}

base::Status Server::Serve() {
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

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Managers that own live sessions stop before the listener; they arrive
  // with their own parts of the launcher.
  if (!httpServer_) return {};
  bool serving;
  {
    std::lock_guard lock(serveMu_);
    serving = serving_;
    if (!serving) httpServer_->closeUnstarted();
  }
  if (!serving) return {};
  // Background refreshes, metric sign-ins and pending logouts stop first,
  // so none of them registers a session after the registry is emptied.
  (void)tasks_.cancelAndJoin(deadline);
  // What refreshes gathered for the state file is never lost to a shutdown.
  flushGatheredNow();
  // Remote sessions are logged out while the listener still runs the
  // io_context that carries their connections.
  auto loggedOut = asio::co_spawn(io_, connections_.closeAll(deadline), asio::use_future);
  loggedOut.wait_until(deadline);
  auto metricsLoggedOut = asio::co_spawn(io_, metricSessions_.closeAll(deadline), asio::use_future);
  metricsLoggedOut.wait_until(deadline);
  auto closed = httpServer_->shutdown(deadline);
  ioThreads_.release();
  return closed;
}

void Server::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  env_.logger.log(buf);
}

base::Result<std::string> Server::randomToken(size_t n) { return base::randomToken(*env_.random, n); }

std::shared_ptr<linkclient::AsyncLock> Server::loginMutex(const std::string& id) {
  std::lock_guard lock(loginMuMu_);
  auto& m = loginMu_[id];
  if (!m) m = std::make_shared<linkclient::AsyncLock>();
  return m;
}

std::shared_ptr<linkclient::AsyncLock> Server::refreshMutex(const std::string& id) {
  std::lock_guard lock(refreshMuMu_);
  auto& m = refreshMu_[id];
  if (!m) m = std::make_shared<linkclient::AsyncLock>();
  return m;
}

void Server::resetServerRuntime(const std::string& id) {
  // Terminal sockets, metric sessions and the saved-credential failure mark
  // join this reset as those parts of the launcher arrive.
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
  if (auto stored = store_->Server(id); stored && stored->backgroundCheckSuspended) {
    tasks_.spawn([this, id]() -> asio::awaitable<void> { co_await clearSavedCredentialFailure(id); });
  }
}

}  // namespace tavix::gateway
