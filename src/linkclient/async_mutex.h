// A mutex for coroutines: waiting for it suspends the coroutine instead of
// blocking the thread, so it may be held across network I/O.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>

namespace tavix::linkclient {

class AsyncMutex {
 public:
  // False when the waiting coroutine was cancelled (the mutex is then not
  // held).
  boost::asio::awaitable<bool> lock();
  void unlock();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mu_;
  std::unique_ptr<Channel> slot_;  // one buffered value = held
};

// Holds an AsyncMutex until destroyed.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex* m_;
};

}  // namespace tavix::linkclient
