/*
 * Tracks running relays under a mutex, keyed by address, and closes those of one server or all of
 * them through one path that unregisters first and then starts the closes.
 */
#include "gateway/workspace/terminal/terminal_sessions.h"

#include <vector>

namespace tavix::gateway {

void TerminalSessionManager::add(std::shared_ptr<TerminalRelay> relay, std::string serverId) {
  std::lock_guard lock(mu_);
  // Taken before the move below empties `relay`.
  const TerminalRelay* key = relay.get();
  conns_[key] = {std::move(relay), std::move(serverId)};
}

void TerminalSessionManager::remove(const TerminalRelay* relay) {
  std::lock_guard lock(mu_);
  conns_.erase(relay);
}

// `test` runs with the mutex held, so it must not call back into this manager.
size_t TerminalSessionManager::closeWhere(const std::function<bool(const std::string&)>& test) {
  std::vector<std::shared_ptr<TerminalRelay>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (test(it->second.second)) {
        closing.push_back(std::move(it->second.first));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The frames go out on the relays' own threads, outside the lock.
  for (const auto& relay : closing)
    relay->closePage(kCloseGoingAway, std::string(kServerSessionClosed), kSessionCloseWait);
  // Counts the relays unregistered; their closes may still be running, since closePage only starts
  // them.
  return closing.size();
}

size_t TerminalSessionManager::closeServer(const std::string& serverId) {
  return closeWhere([&](const std::string& id) { return id == serverId; });
}

size_t TerminalSessionManager::closeAll() {
  return closeWhere([](const std::string&) { return true; });
}

size_t TerminalSessionManager::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace tavix::gateway
