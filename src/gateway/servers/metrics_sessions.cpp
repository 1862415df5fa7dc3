/*
 * Keeps background sign-ins in a map by server id, guarded by one mutex. A sign-in enters through
 * put and is read with get, which drops one close to its end but still hands it back. Logging out
 * a session taken by get or remove is left to the caller, while closeAll does its own logouts.
 */
#include "gateway/servers/metrics_sessions.h"

#include "gateway/workspace/connection_manager.h"
#include "linkclient/client.h"

namespace tavix::gateway {

namespace asio = boost::asio;

MetricSessionManager::MetricSessionManager(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

// The zero test must come first, or a session without an end would count as long past. With a 30
// second margin and an end at 12:00:00, the session is live at 11:59:30 and expired just after.
bool MetricSessionManager::expired(const MetricSession& s) const {
  return !s.expiresAt.isZero() && clock_->now().add(kSessionExpiryMargin) > s.expiresAt;
}

MetricSessionManager::Lookup MetricSessionManager::get(const std::string& id) {
  std::lock_guard lock(mu_);
  Lookup out;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return out;
  out.session = it->second;
  if (expired(it->second)) {
    sessions_.erase(it);
    return out;
  }
  out.live = true;
  return out;
}

void MetricSessionManager::put(const std::string& id, MetricSession session) {
  std::lock_guard lock(mu_);
  // An entry already there is replaced without a logout, so call remove first when its token must
  // be ended.
  sessions_[id] = std::move(session);
}

std::optional<MetricSession> MetricSessionManager::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  MetricSession s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

void MetricSessionManager::setRemoteVersion(const std::string& id, const std::string& version) {
  std::lock_guard lock(mu_);
  // Looking the id up with find, not operator[], keeps a late version from creating an empty
  // session for a removed server.
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.remoteVersion = version;
}

std::string MetricSessionManager::remoteVersion(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? std::string() : it->second.remoteVersion;
}

std::map<std::string, std::string> MetricSessionManager::liveRouteFingerprints() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, s] : sessions_)
    if (!expired(s)) out.emplace_hint(out.end(), id, s.routeFingerprint);
  return out;
}

size_t MetricSessionManager::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

asio::awaitable<void> MetricSessionManager::closeAll(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, MetricSession> all;
  {
    std::lock_guard lock(mu_);
    // The swap lets the lock go before the first co_await; a mutex must not stay held while the
    // coroutine is suspended.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    if (!s.client) continue;
    (void)co_await s.client->logout(s.token, deadline);
    s.client->httpClient()->transport()->closeIdleConnections();
  }
}

}  // namespace tavix::gateway
