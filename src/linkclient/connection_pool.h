// Kept-alive connections waiting for their next request, per origin: a
// bounded number each, closed once idle too long by a sweeper that runs only
// while something waits. The transport keeps one for the API client; the
// reverse proxy keeps one of its own beside it.
#pragma once

#include <boost/asio/awaitable.hpp>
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
  // idle for too long; none when there is no such connection.
  std::unique_ptr<Connection> take(const std::string& key);
  // Parks the connection, marked reused; closes it instead when it is shut
  // or its key already has as many waiting as allowed.
  void put(std::unique_ptr<Connection> conn);
  void closeIdle();
  size_t idleCount() const;

 private:
  // Closes connections idle for too long; the time of the next expiry, or
  // none when the sweeper should stop.
  std::optional<std::chrono::steady_clock::time_point> expire(const std::shared_ptr<boost::asio::steady_timer>& timer);
  static boost::asio::awaitable<void> sweep(std::weak_ptr<ConnectionPool> weak,
                                            std::shared_ptr<boost::asio::steady_timer> timer);

  const size_t maxIdlePerKey_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::shared_ptr<boost::asio::steady_timer> timer_;  // present while a sweeper runs
};

}  // namespace tavix::linkclient
