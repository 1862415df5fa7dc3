/*
 * Counts setting changes per server under one mutex; an id not seen yet reads as 0, and its first
 * bump makes it 1.
 */
#include "gateway/servers/server_generations.h"

namespace tavix::gateway {

uint64_t ServerGenerations::current(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = generations_.find(id);
  return it == generations_.end() ? 0 : it->second;
}

void ServerGenerations::bump(const std::string& id) {
  std::lock_guard lock(mu_);
  ++generations_[id];
}

bool ServerGenerations::ifCurrent(const std::string& id, uint64_t generation, const std::function<void()>& keep) {
  std::lock_guard lock(mu_);
  auto it = generations_.find(id);
  if ((it == generations_.end() ? 0 : it->second) != generation) return false;
  // Runs with the mutex held, so keep must not call back into this object.
  keep();
  return true;
}

}  // namespace tavix::gateway
