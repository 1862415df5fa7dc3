/*
 * Keeps one metric session per id in a map guarded by mu_. Expiry is judged on lookup: get takes
 * an expired session out, while size still counts one that nobody has asked for since it expired.
 * closeAll empties the map and logs the sessions out.
 */
#include "gateway/metrics_sessions.h"

#include "gateway/sessions.h"
#include "linkclient/client.h"

namespace tavix::gateway {

namespace asio = boost::asio;

metricSessionManager::metricSessionManager(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

// A zero expiresAt means the session does not expire. The margin ends others early: with a margin
// of 30 seconds, one expiring at 12:00:00 would count as expired after 11:59:30.
bool metricSessionManager::expired(const metricSession& s) const {
  return !s.expiresAt.isZero() && clock_->now().add(kSessionExpiryMargin) > s.expiresAt;
}

metricSessionManager::Lookup metricSessionManager::get(const std::string& id) {
  std::lock_guard lock(mu_);
  Lookup out;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return out;
  out.session = it->second;
  // The caller still receives the expired session, without live being set, but only this once: the
  // next get finds nothing.
  if (expired(it->second)) {
    sessions_.erase(it);
    return out;
  }
  out.live = true;
  return out;
}

void metricSessionManager::put(const std::string& id, metricSession session) {
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(session);
}

std::optional<metricSession> metricSessionManager::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  metricSession s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

void metricSessionManager::setRemoteVersion(const std::string& id, const std::string& version) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.remoteVersion = version;
}

std::string metricSessionManager::remoteVersion(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? std::string() : it->second.remoteVersion;
}

std::string metricSessionManager::routeFingerprint(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || expired(it->second)) return {};
  return it->second.routeFingerprint;
}

size_t metricSessionManager::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

asio::awaitable<void> metricSessionManager::closeAll(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, metricSession> all;
  {
    // The map is swapped out so that the lock is not held across co_await, where other work on
    // this thread could block on it.
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  // Logouts run one after another against the same deadline, and a failed one does not keep the
  // rest from being tried.
  for (auto& [id, s] : all) {
    if (!s.client) continue;
    (void)co_await s.client->Logout(s.token, deadline);
    s.client->HTTPClient()->transport()->closeIdleConnections();
  }
}

}  // namespace tavix::gateway
