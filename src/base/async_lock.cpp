#include "base/async_lock.h"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/outgoing_stop.h"

namespace tavix::base {

namespace asio = boost::asio;

// One coroutine waiting for the lock. The releaser marks it granted and puts
// a value into its channel; a value sent before the waiter starts receiving
// stays buffered, so no wake-up is lost.
struct AsyncLock::Waiter {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), wake(ex, 1) {}
  asio::any_io_executor executor;
  Channel wake;
  bool granted = false;  // guarded by AsyncLock::mu_
};

namespace {

// Waits for the waiter's wake-up until the deadline, the cancellation of the
// awaiting coroutine or the stop of the context's outgoing work, whichever
// comes first; the caller tells them apart by the grant.
asio::awaitable<void> awaitGrant(AsyncLock::Waiter& waiter, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  // The stop cancels the timer on the waiter's own executor; the timer is
  // gone (and the pointer cleared) by the time a late one runs.
  auto timerRef = std::make_shared<asio::steady_timer*>(nullptr);
  StopHook stop(executor, [executor, timerRef] {
    asio::post(executor, [timerRef] {
      if (*timerRef) (*timerRef)->cancel();
    });
  });
  if (stop.refused()) co_return;
  asio::steady_timer timer(executor, deadline ? *deadline : std::chrono::steady_clock::time_point::max());
  *timerRef = &timer;
  (void)co_await asio::experimental::make_parallel_group(waiter.wake.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  *timerRef = nullptr;
}

}  // namespace

AsyncLock::AsyncLock(int permits) : permits_(permits < 1 ? 1 : permits) {}
AsyncLock::~AsyncLock() = default;

bool AsyncLock::tryLock() {
  std::lock_guard guard(mu_);
  if (holders_ >= permits_) return false;
  ++holders_;
  return true;
}

bool AsyncLock::locked() const {
  std::lock_guard guard(mu_);
  return holders_ >= permits_;
}

asio::awaitable<bool> AsyncLock::lock(base::Deadline deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(mu_);
    if (holders_ < permits_ && waiters_.empty()) {
      ++holders_;
      co_return true;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return false;
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  // A context destroyed with this wait pending destroys the frame instead
  // of resuming it; the waiter must then leave the queue, and a grant that
  // reached it goes on to the next.
  struct Abandoned {
    AsyncLock* lock;
    std::shared_ptr<Waiter> waiter;
    ~Abandoned() {
      if (waiter) lock->abandon(waiter);
    }
  } abandoned{this, waiter};
  co_await awaitGrant(*waiter, deadline);
  abandoned.waiter.reset();
  std::lock_guard guard(mu_);
  // A grant that raced with the deadline or a cancellation still counts.
  if (waiter->granted) co_return true;
  std::erase(waiters_, waiter);
  co_return false;
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mu_);
    if (waiters_.empty()) {
      if (holders_ > 0) --holders_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // The wake-up goes through the waiter's executor. A holder may release
  // while its context shuts down (its frame destroyed, not resumed); the
  // channels have then dropped their waiting operations and a send would
  // touch what is gone, while a post is discarded unrun.
  asio::post(next->executor, [next] { next->wake.try_send(boost::system::error_code{}); });
}

void AsyncLock::abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard guard(mu_);
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      return;
    }
  }
  unlock();
}

asio::awaitable<AsyncLockGuard> acquireAsyncLock(std::shared_ptr<AsyncLock> lock, base::Deadline deadline) {
  // (g++ 12 miscompiles co_await inside a condition.)
  const bool got = co_await lock->lock(deadline);
  AsyncLockGuard out;
  if (got) out = AsyncLockGuard(std::move(lock));
  co_return out;
}

}  // namespace tavix::base
