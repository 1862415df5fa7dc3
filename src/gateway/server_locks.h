// The per-server locks that are held across network calls: a sign-in holds
// its server's login lock, a refresh its refresh lock, for the whole of the
// remote exchange. Waiting suspends the coroutine instead of a thread, ends
// at the caller's deadline or on cancellation, and the holder may release
// from any thread (a background refresh ends on another thread than the one
// that queued it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "route/dialer.h"

namespace tavix::gateway {

// Also serves as a counting lock (`permits` holders at once).
class serverLock {
 public:
  explicit serverLock(int permits = 1);
  ~serverLock();
  serverLock(const serverLock&) = delete;
  serverLock& operator=(const serverLock&) = delete;

  // Takes the lock when it is free; never waits.
  bool tryLock();
  // Waits in arrival order; false at the deadline or on cancellation (the
  // lock is then not held).
  boost::asio::awaitable<bool> lock(route::Deadline deadline);
  // Hands the lock to the next waiter, or frees it.
  void unlock();
  bool locked() const;

  struct Waiter;

 private:
  const int permits_;
  mutable std::mutex mu_;
  int holders_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds a serverLock until destroyed or released. Move-only; keeps the lock
// object alive, so it may outlive the map that handed the lock out.
class serverLockGuard {
 public:
  serverLockGuard() = default;
  // Adopts a lock that the caller already holds.
  explicit serverLockGuard(std::shared_ptr<serverLock> held) : lock_(std::move(held)) {}
  ~serverLockGuard() { release(); }
  serverLockGuard(serverLockGuard&& other) noexcept = default;
  serverLockGuard& operator=(serverLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  serverLockGuard(const serverLockGuard&) = delete;
  serverLockGuard& operator=(const serverLockGuard&) = delete;

  bool held() const { return lock_ != nullptr; }
  void release() {
    if (auto l = std::move(lock_)) l->unlock();
  }

 private:
  std::shared_ptr<serverLock> lock_;
};

// Waits for the lock until the deadline; an empty guard when it did not come.
boost::asio::awaitable<serverLockGuard> acquireServerLock(std::shared_ptr<serverLock> lock, route::Deadline deadline);

}  // namespace tavix::gateway
