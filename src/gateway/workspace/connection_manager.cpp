/*
 * Keeps the signed-in server sessions, the rejected-password messages and the one-time entry
 * tickets, all by string key in maps under one shared mutex. Pure lookups share the lock; whatever
 * may drop an expired session takes it alone. Expiry has no timer: sessions past their time are
 * removed when a call comes across them. To let a browser in, `entryURL` stores a ticket with the
 * session's current access key, and `redeemEntry` gives that key back once, provided the session
 * is still live with the same key.
 */
#include "gateway/workspace/connection_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/secure_equal.h"
#include "linkclient/client.h"
#include "linkclient/http_url.h"
#include "model/endpoint.h"

namespace tavix::gateway {

ConnectionManager::ConnectionManager(std::shared_ptr<const base::Clock> clock,
                                     std::shared_ptr<base::RandomSource> random, std::string parentHost)
    : clock_(std::move(clock)), random_(std::move(random)), parentHost_(std::move(parentHost)) {}

void ConnectionManager::setBasePort(std::string port) {
  std::unique_lock lock(mu_);
  basePort_ = std::move(port);
}

std::string ConnectionManager::basePort() const {
  std::shared_lock lock(mu_);
  return basePort_;
}

// With the 30 s margin, a session ending at 12:00:30 is still live at 12:00:00 and counts as over
// right after it.
bool ConnectionManager::expired(const ActiveConnection& c) const {
  return !c.expiresAt.isZero() && clock_->now().add(kSessionExpiryMargin) > c.expiresAt;
}

// The caller must hold `mu_` exclusively, since this erases from `active_`.
void ConnectionManager::pruneLocked() {
  for (auto it = active_.begin(); it != active_.end();) it = expired(it->second) ? active_.erase(it) : std::next(it);
}

std::optional<ActiveConnection> ConnectionManager::activeFor(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  if (expired(it->second)) {
    active_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<ConnectionManager::SessionGate> ConnectionManager::gateFor(const std::string& id) {
  {
    // Every proxied request asks: readers share the lock, and only an
    // expired session (dropped below) needs it alone.
    std::shared_lock lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return std::nullopt;
    if (!expired(it->second)) return SessionGate{it->second.accessKey, it->second.proxy};
  }
  // A shared lock cannot be turned into an exclusive one, so there is a gap in which another
  // thread may have replaced or removed the session. Hence the second lookup and expiry check: a
  // fresh session put in the gap is returned, not erased.
  std::unique_lock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  if (!expired(it->second)) return SessionGate{it->second.accessKey, it->second.proxy};
  active_.erase(it);
  return std::nullopt;
}

void ConnectionManager::setRemoteVersion(const std::string& id, const std::string& version) {
  std::unique_lock lock(mu_);
  if (auto it = active_.find(id); it != active_.end()) it->second.remoteVersion = version;
}

std::string ConnectionManager::remoteVersion(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = active_.find(id);
  return it == active_.end() ? std::string() : it->second.remoteVersion;
}

base::Status ConnectionManager::put(ActiveConnection record) {
  if (record.accessKey.empty()) {
    // Drawn before the lock is taken; if the random source fails, the registry is unchanged.
    auto key = base::randomToken(*random_, 32);
    if (!key) return base::fail(key.error());
    record.accessKey = std::move(*key);
  }
  std::unique_lock lock(mu_);
  // Expired sessions go first so that they take up no slot: with eight on record and one of them
  // expired, a new server still fits.
  pruneLocked();
  const std::string id = record.server.id;
  // An id already on record is replaced even when all eight slots are taken, as the count does not
  // grow.
  if (!active_.contains(id) && static_cast<int>(active_.size()) >= kMaxActiveSessions)
    return base::fail(errSessionCapacity);
  active_[id] = std::move(record);
  failed_.erase(id);
  return {};
}

// Tickets issued for the session stay in `entries_`, but `redeemEntry` refuses them once the
// session is gone.
std::optional<ActiveConnection> ConnectionManager::remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  ActiveConnection c = std::move(it->second);
  active_.erase(it);
  return c;
}

void ConnectionManager::markAuthFailure(const std::string& id, const std::string& message) {
  std::unique_lock lock(mu_);
  // An empty message reads as no failure: `authFailure` returns the same for an unknown id, and
  // `authFailures` leaves it out.
  failed_[id] = message;
}

void ConnectionManager::clearAuthFailure(const std::string& id) {
  std::unique_lock lock(mu_);
  failed_.erase(id);
}

std::string ConnectionManager::authFailure(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = failed_.find(id);
  return it == failed_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> ConnectionManager::liveRouteFingerprints() {
  std::unique_lock lock(mu_);
  pruneLocked();
  std::map<std::string, std::string> out;
  // `active_` is walked in key order, so each insertion belongs at the end and the hint spares a
  // search.
  for (const auto& [id, c] : active_) out.emplace_hint(out.end(), id, c.routeFingerprint);
  return out;
}

std::vector<std::string> ConnectionManager::authFailures() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, message] : failed_)
    if (!message.empty()) out.push_back(id);
  return out;
}

int ConnectionManager::count() {
  std::unique_lock lock(mu_);
  pruneLocked();
  return static_cast<int>(active_.size());
}

asio::awaitable<void> ConnectionManager::closeAll(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, ActiveConnection> all;
  {
    std::unique_lock lock(mu_);
    // The sessions are taken out under the lock and logged out after it is released: a mutex must
    // not be held across `co_await`, where the coroutine may resume on another thread. Other
    // callers see an empty registry meanwhile.
    all.swap(active_);
    entries_.clear();
  }
  for (auto& [id, c] : all) {
    if (!c.client) continue;
    // The sessions share one deadline, so a slow logout leaves less time for those after it.
    co_await c.client->logout(c.token, deadline);
    c.client->httpClient()->transport()->closeIdleConnections();
  }
}

std::string ConnectionManager::remoteOrigin(const std::string& id) const {
  std::shared_lock lock(mu_);
  return "http://s" + id + "." + parentHost_ + ":" + basePort_;
}

std::string ConnectionManager::remoteURL(const std::string& id, std::string_view adminPath) const {
  return remoteOrigin(id) + model::NormalizeAdminPath(adminPath);
}

// The result is also empty when no ticket can be drawn or the session has expired.
std::string ConnectionManager::entryURL(const std::string& id, std::string_view next) {
  auto ticket = base::randomToken(*random_, 24);
  if (!ticket) return {};
  {
    std::unique_lock lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end() || expired(it->second)) return {};
    const base::Time now = clock_->now();
    // Each new ticket sweeps out the expired ones, so unredeemed tickets do not pile up.
    for (auto e = entries_.begin(); e != entries_.end();)
      e = now > e->second.expiresAt ? entries_.erase(e) : std::next(e);
    entries_[*ticket] = EntryTicket{id, it->second.accessKey, now.add(kEntryTicketLifetime)};
  }
  // Emptiness is tested first because `front()` on an empty view is undefined. A `next` without a
  // leading slash becomes "/".
  std::string target(next.empty() || next.front() != '/' ? "/" : next);
  std::string escaped;
  // The bytes are unsigned because `isalnum` is undefined for negative values. Escaping "?", "&"
  // and "=" keeps `next` a single query value: "/a b?x=1" becomes "/a%20b%3Fx%3D1".
  for (unsigned char c : target) {
    if (std::isalnum(c) || std::string_view("-._~/@:").find(static_cast<char>(c)) != std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += buf;
    }
  }
  // `remoteOrigin` takes `mu_` itself, so it is called only after the block above has released it;
  // the mutex is not recursive.
  return remoteOrigin(id) + std::string(kSessionEntryPath) + "?ticket=" + *ticket + "&next=" + escaped;
}

std::optional<std::string> ConnectionManager::redeemEntry(const std::string& id, std::string_view ticket) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(std::string(ticket));
  if (it == entries_.end()) return std::nullopt;
  // Copied because the erase below invalidates the iterator. Finding and erasing under one
  // exclusive lock means two requests with the same ticket cannot both succeed.
  EntryTicket entry = it->second;
  entries_.erase(it);  // single use, also when it does not fit
  if (entry.serverId != id || clock_->now() > entry.expiresAt) return std::nullopt;
  auto session = active_.find(id);
  // The key comparison ties the ticket to the session it was issued for: if the server has since
  // signed in again under a new key, the old ticket fails.
  if (session == active_.end() || expired(session->second) ||
      !base::secureEqual(session->second.accessKey, entry.accessKey)) {
    return std::nullopt;
  }
  return entry.accessKey;
}

std::string entryRedirectTarget(std::string_view next, std::string_view adminPath) {
  // "/" and "/files" pass; "files" fails on its first character and "//host" on its second, so
  // both lead to the admin path. The size tests guard the indexing.
  const bool ownPath = next.size() >= 1 && next[0] == '/' && (next.size() == 1 || next[1] != '/') &&
                       std::ranges::none_of(next, [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; });
  return linkclient::escapeUrlText(ownPath ? next : model::NormalizeAdminPath(adminPath));
}

}  // namespace tavix::gateway
