// Kept-alive connections waiting for their next request, per origin and
// io_context, closed once idle too long by a sweeper that runs only while
// something waits. An origin has a bounded number waiting over all contexts
// together: a burst of parallel calls spread over every network thread
// leaves no more than that open to one remote. The transport keeps one for the API
// client; the reverse proxy keeps one of its own beside it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linkclient/transport.h"

namespace tavix::linkclient {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(size_t maxIdlePerKey, std::chrono::milliseconds idleTimeout);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently parked connection of `key` that is still open and not
  // idle for too long; none when there is no such connection. With `near`,
  // only a connection whose socket belongs to that context, so that its
  // reads and writes complete on the caller's own thread.
  std::unique_ptr<Connection> take(const std::string& key, const boost::asio::execution_context* near = nullptr);
  // Parks the connection, marked reused; closes it instead when it is shut.
  // When its key already has as many waiting as allowed, the one waiting
  // longest (on any context) is closed to make room.
  void put(std::unique_ptr<Connection> conn);
  void closeIdle();
  size_t idleCount() const;

 private:
  // Connections parked by the threads of one io_context, under a lock of
  // their own: each thread takes and parks its own, so threads never wait
  // for each other here.
  struct Shard {
    std::atomic<const boost::asio::execution_context*> owner{nullptr};
    mutable std::mutex mu;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  };
  static constexpr size_t kShards = 16;
  Shard& shardFor(const boost::asio::execution_context* context);
  // Called with the lock of the shard the connections left held.
  void forget(const std::string& key, size_t n);
  // Takes the connection of `key` that has waited longest, whatever its
  // context; its place in the count goes to the caller.
  std::unique_ptr<Connection> takeOldest(const std::string& key);

  // Closes connections idle for too long; the time of the next expiry, or
  // none when the sweeper should stop.
  std::optional<std::chrono::steady_clock::time_point> expire(const std::shared_ptr<boost::asio::steady_timer>& timer);
  static boost::asio::awaitable<void> sweep(std::weak_ptr<ConnectionPool> weak,
                                            std::shared_ptr<boost::asio::steady_timer> timer);

  const size_t maxIdlePerKey_;
  const std::chrono::milliseconds idleTimeout_;
  std::array<Shard, kShards> shards_;
  // Connections waiting per key over all shards, places being filled
  // included. Lock order: a shard's lock, then countMu_; put takes countMu_
  // alone.
  std::mutex countMu_;
  std::map<std::string, size_t> idlePerKey_;
  // The sweeper: timer_ is present while one runs, and sweeping_ says so
  // without the lock.
  std::mutex timerMu_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::atomic<bool> sweeping_{false};
};

}  // namespace tavix::linkclient
