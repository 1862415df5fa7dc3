/*
 * Hands out one lock per key from a mutex-guarded map that holds weak references, so the callers'
 * shared_ptrs alone decide how long a lock lives.
 */
#include "base/keyed_locks.h"

namespace tavix::base {

std::shared_ptr<AsyncLock> KeyedLocks::lockOf(std::string_view key) {
  std::lock_guard guard(mu_);
  // Entries whose last holder has gone are dropped on each call, which keeps the map from growing
  // with every key seen.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(std::string(key), std::weak_ptr<AsyncLock>()).first;
  auto held = it->second.lock();
  if (!held) {
    held = std::make_shared<AsyncLock>();
    it->second = held;
  }
  return held;
}

bool KeyedLocks::busy(std::string_view key) const {
  std::lock_guard guard(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) return false;
  auto held = it->second.lock();
  return held && held->locked();
}

}  // namespace tavix::base
