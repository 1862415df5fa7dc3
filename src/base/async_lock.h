// The one lock for coroutines: it may be held across network calls (a
// sign-in holds its server's login lock, a refresh its refresh lock, a
// client its entry bootstrap, for the whole of the remote exchange).
// Waiting suspends the coroutine instead of a thread, ends at the caller's
// deadline or on cancellation, and the holder may release from any thread
// (a background refresh ends on another thread than the one that queued
// it). A wait also ends with the shutdown's stop of outgoing work
// (outgoing_stop.h): what it waits for is usually a remote exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "base/deadline.h"

namespace tavix::base {

// Also serves as a counting lock (`permits` holders at once).
class AsyncLock {
 public:
  explicit AsyncLock(int permits = 1);
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Takes the lock when it is free; never waits.
  bool tryLock();
  // Waits in arrival order; false at the deadline or on cancellation (the
  // lock is then not held).
  boost::asio::awaitable<bool> lock(base::Deadline deadline = {});
  // Hands the lock to the next waiter, or frees it.
  void unlock();
  bool locked() const;

  struct Waiter;

 private:
  void abandon(const std::shared_ptr<Waiter>& waiter);

  const int permits_;
  mutable std::mutex mu_;
  int holders_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds an AsyncLock until destroyed or released. Move-only; keeps the lock
// object alive, so it may outlive the map that handed the lock out.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  // Adopts a lock that the caller already holds.
  explicit AsyncLockGuard(std::shared_ptr<AsyncLock> held) : lock_(std::move(held)) {}
  // Adopts a held lock that outlives the guard (a member of the guard's
  // owner); the guard then does not keep it alive.
  explicit AsyncLockGuard(AsyncLock& held) : lock_(std::shared_ptr<AsyncLock>(), &held) {}
  ~AsyncLockGuard() { release(); }
  AsyncLockGuard(AsyncLockGuard&& other) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

  bool held() const { return lock_ != nullptr; }
  void release() {
    if (auto l = std::move(lock_)) l->unlock();
  }

 private:
  std::shared_ptr<AsyncLock> lock_;
};

// Waits for the lock until the deadline; an empty guard when it did not come.
boost::asio::awaitable<AsyncLockGuard> acquireAsyncLock(std::shared_ptr<AsyncLock> lock, base::Deadline deadline);

}  // namespace tavix::base
