/*
 * Keeps the registry of connected entries, their terminals and their tickets under one lock. A
 * session enters through addWithRoute and leaves through takeOut, which remove and connectionEnded
 * share, through the replacement of a dead connection, or through closeAll. State changes happen
 * under mu_, while dropping terminals and closing clients happens after it is released, because
 * both can lead back into the registry. Statuses outlive their sessions, so a dropped entry still
 * reads "disconnected".
 */
#include "gateway/ssh/ssh_session_manager.h"

#include <mutex>

#include "base/secure_equal.h"

namespace tavix::gateway {

SSHSessionManager::SSHSessionManager(std::shared_ptr<const base::Clock> clock,
                                     std::shared_ptr<base::RandomSource> random, ClientCloser closer)
    : clock_(std::move(clock)), random_(std::move(random)), closer_(std::move(closer)) {}

void SSHSessionManager::closeClient(std::shared_ptr<sshclient::Client> client) const {
  if (!client) return;
  if (closer_) {
    closer_(std::move(client));
  } else {
    client->close();
  }
}

// A pure read: an ended connection is reported as absent but stays in hosts_, and in count(),
// until something takes it out. A session registered without a client counts as active.
std::optional<SSHHostSession> SSHSessionManager::active(const std::string& entryId) const {
  std::shared_lock lock(mu_);
  auto it = hosts_.find(entryId);
  if (it == hosts_.end()) return std::nullopt;
  if (it->second.client && !it->second.client->alive()) return std::nullopt;
  return it->second;
}

size_t SSHSessionManager::count() const {
  std::shared_lock lock(mu_);
  return hosts_.size();
}

base::Status SSHSessionManager::addWithRoute(std::shared_ptr<sshclient::Client> client,
                                             std::chrono::nanoseconds latency, std::string routeFingerprint,
                                             const model::SSHEntry& entry) {
  bool duplicate = false;
  std::optional<SSHHostSession> ended;
  {
    std::unique_lock lock(mu_);
    auto it = hosts_.find(entry.id);
    if (it != hosts_.end() && it->second.client && !it->second.client->alive()) {
      // A connection that ended and whose end is not recorded yet gives
      // way to the new one.
      ended = std::move(it->second);
      // This has to come before the size check. With 8 hosts registered, one of them this entry's
      // dead connection, the erase leaves 7 and the reconnect fits.
      hosts_.erase(it);
    }
    if (hosts_.contains(entry.id)) {
      duplicate = true;
    } else if (hosts_.size() >= kMaxSSHHosts) {
      lock.unlock();
      if (ended) closeRemoved(entry.id, std::move(*ended));
      return base::fail(kErrSSHCapacity);
    } else {
      SSHHostSession session;
      // Copied, not moved: the fingerprint below and the whenEnded registration after the lock
      // still need the client.
      session.client = client;
      session.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
      session.routeFingerprint = std::move(routeFingerprint);
      model::SSHStatus st;
      st.state = std::string(model::kSshConnected);
      st.checkedAt = clock_->now();
      st.latencyMs = session.latencyMs;
      st.fingerprint = client ? client->fingerprint() : "";
      hosts_.emplace(entry.id, std::move(session));
      statuses_[entry.id] = std::move(st);
    }
  }
  if (ended) closeRemoved(entry.id, std::move(*ended));
  // The registered session stays; the newcomer is closed outside the lock.
  if (duplicate) {
    // The caller gets success although its own client is being closed, so the connection in use
    // has to be fetched through active().
    closeClient(std::move(client));
    return {};
  }
  // Registered without mu_ held, since the callback may run at once and takes the lock in takeOut.
  // It holds a weak pointer, so a connection does not keep the registry alive, and a raw client
  // pointer, so the client does not own itself through its callback.
  if (std::weak_ptr<SSHSessionManager> self = weak_from_this(); client && !self.expired()) {
    // Called on the connection's own thread (or here, when it has ended
    // already); the close it leads to goes through the closer.
    client->whenEnded([self, id = entry.id, which = client.get()] {
      if (auto registry = self.lock()) registry->connectionEnded(id, which);
    });
  }
  return {};
}

std::optional<SSHHostSession> SSHSessionManager::takeOut(const std::string& entryId, const sshclient::Client* which) {
  std::unique_lock lock(mu_);
  auto it = hosts_.find(entryId);
  if (it == hosts_.end()) return std::nullopt;
  // A late end notice from an old connection must not remove its replacement. The pointers then
  // differ, and neither the session nor the status is touched.
  if (which != nullptr && it->second.client.get() != which) return std::nullopt;
  // Whoever takes the session out is the one who closes it. If remove and connectionEnded race,
  // the second finds no entry and does nothing.
  std::optional<SSHHostSession> removed = std::move(it->second);
  hosts_.erase(it);
  model::SSHStatus st;
  st.state = std::string(model::kSshDisconnected);
  st.checkedAt = clock_->now();
  st.latencyMs = removed->latencyMs;
  st.fingerprint = removed->client ? removed->client->fingerprint() : "";
  statuses_[entryId] = std::move(st);
  return removed;
}

// Call without mu_ held: closeWhere locks it, and a shared_mutex cannot be locked twice by one
// thread.
void SSHSessionManager::closeRemoved(const std::string& entryId, SSHHostSession removed) {
  closeWhere([&](const std::string& id) { return id == entryId; });
  closeClient(std::move(removed.client));
}

std::optional<SSHHostSession> SSHSessionManager::remove(const std::string& entryId) {
  std::optional<SSHHostSession> removed = takeOut(entryId, nullptr);
  if (!removed) return std::nullopt;
  // Passes a copy because the session is also returned. The client in the returned session is
  // already being closed, so it serves for its details and not for new work.
  closeRemoved(entryId, *removed);
  return removed;
}

void SSHSessionManager::connectionEnded(const std::string& entryId, const sshclient::Client* which) {
  std::optional<SSHHostSession> removed = takeOut(entryId, which);
  if (removed) closeRemoved(entryId, std::move(*removed));
}

model::SSHStatus SSHSessionManager::status(const std::string& entryId) const {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(entryId);
  if (it != statuses_.end()) return it->second;
  model::SSHStatus unknown;
  unknown.state = std::string(model::kSshUnknown);
  return unknown;
}

std::optional<model::SSHSystemInfo> SSHSessionManager::systemInfo(const std::string& entryId) const {
  std::shared_lock lock(mu_);
  auto it = systemInfos_.find(entryId);
  if (it == systemInfos_.end()) return std::nullopt;
  return it->second;
}

void SSHSessionManager::setSystemInfo(const std::string& entryId, model::SSHSystemInfo info) {
  std::unique_lock lock(mu_);
  systemInfos_[entryId] = std::move(info);
}

void SSHSessionManager::clearSystemInfo(const std::string& entryId) {
  std::unique_lock lock(mu_);
  systemInfos_.erase(entryId);
}

void SSHSessionManager::closeAll() {
  closeWhere([](const std::string&) { return true; });
  std::map<std::string, SSHHostSession> hosts;
  {
    std::unique_lock lock(mu_);
    // Once hosts_ is empty, end notices caused by the closes below find no entry and change no
    // status. These closes run one after another on the calling thread instead of through closer_,
    // so they are done when closeAll returns.
    hosts.swap(hosts_);
    tickets_.clear();
  }
  for (auto& [id, session] : hosts) {
    if (session.client) session.client->close();
  }
}

base::Result<std::string> SSHSessionManager::issueTicket(const std::string& cookie, const std::string& entryId) {
  auto ticket = base::randomToken(*random_, 24);
  if (!ticket) return ticket;
  const base::Time now = clock_->now();
  std::unique_lock lock(mu_);
  // Tickets that are never presented would otherwise pile up until closeAll, so each issue sweeps
  // out the expired ones.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiresAt < now; });
  tickets_[*ticket] = Ticket{entryId, cookie, now.add(kSSHTicketLifetime)};
  return ticket;
}

std::optional<std::string> SSHSessionManager::consumeTicket(const std::string& ticket, const std::string& cookie) {
  const base::Time now = clock_->now();
  std::unique_lock lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Ticket t = std::move(it->second);
  tickets_.erase(it);
  // The ticket is already erased, so a wrong cookie uses it up as well. The lifetime is inclusive:
  // one issued at second 0 is still accepted at exactly 60 and refused after that.
  if (now > t.expiresAt || !base::secureEqual(t.cookie, cookie)) return std::nullopt;
  return t.entryId;
}

void SSHSessionManager::addSocket(std::shared_ptr<SSHTerminalSocket> socket, const std::string& entryId) {
  std::unique_lock lock(mu_);
  // Read before the next statement moves the pointer away.
  const SSHTerminalSocket* key = socket.get();
  sockets_[key] = {std::move(socket), entryId};
}

void SSHSessionManager::removeSocket(const SSHTerminalSocket* socket) {
  std::shared_ptr<SSHTerminalSocket> dropped;  // released outside the lock
  std::unique_lock lock(mu_);
  auto it = sockets_.find(socket);
  // Normal when closeWhere has already taken the socket out before its own cleanup gets here.
  if (it == sockets_.end()) return;
  dropped = std::move(it->second.first);
  sockets_.erase(it);
  lock.unlock();
}

// `test` runs under the exclusive lock, so it must not call back into the registry. The collected
// shared pointers keep the sockets alive until they are dropped, and the drop runs unlocked so
// that it may lead to removeSocket.
void SSHSessionManager::closeWhere(const std::function<bool(const std::string& entryId)>& test) {
  std::vector<std::shared_ptr<SSHTerminalSocket>> taken;
  {
    std::unique_lock lock(mu_);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      if (test(it->second.second)) {
        taken.push_back(std::move(it->second.first));
        it = sockets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : taken) s->dropForClosedSession();
}

}  // namespace tavix::gateway
