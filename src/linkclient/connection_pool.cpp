#include "linkclient/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/task_failure.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A connection the server closed while it waited shows end of stream
// (or, for plain HTTP, stray bytes) without blocking.
bool stillOpen(Connection& conn) {
  char byte;
  const ssize_t n = ::recv(conn.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n > 0) return conn.isTls();  // TLS may carry post-handshake records
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

ConnectionPool::ConnectionPool(size_t maxIdlePerKey, std::chrono::milliseconds idleTimeout)
    : maxIdlePerKey_(maxIdlePerKey), idleTimeout_(idleTimeout) {}

ConnectionPool::~ConnectionPool() { closeIdle(); }

ConnectionPool::Shard& ConnectionPool::shardFor(const asio::execution_context* context) {
  for (auto& shard : shards_) {
    const auto* owner = shard.owner.load(std::memory_order_acquire);
    if (owner == context) return shard;
    if (owner == nullptr &&
        (shard.owner.compare_exchange_strong(owner, context, std::memory_order_acq_rel) || owner == context)) {
      return shard;
    }
  }
  // More contexts than shards: some share one; every lookup still checks
  // each connection's own context.
  return shards_[std::hash<const void*>{}(context) % kShards];
}

namespace {

const asio::execution_context* contextOf(Connection& conn) {
  return &asio::query(conn.socket().get_executor(), asio::execution::context);
}

// Most recently used first; with `near`, only a connection of that context.
// *removed counts the connections that left the list, closed ones included.
std::unique_ptr<Connection> takeFrom(std::vector<std::unique_ptr<Connection>>& list,
                                     const asio::execution_context* near, Clock::time_point now,
                                     std::chrono::milliseconds idleTimeout, size_t* removed) {
  for (auto c = list.end(); c != list.begin();) {
    --c;
    if (near && contextOf(**c) != near) continue;
    auto conn = std::move(*c);
    c = list.erase(c);
    ++*removed;
    if (now - conn->idleSince < idleTimeout && stillOpen(*conn)) return conn;
    conn->close();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key, const asio::execution_context* near) {
  const auto now = Clock::now();
  auto takeFromShard = [&](Shard& shard) -> std::unique_ptr<Connection> {
    std::lock_guard lock(shard.mu);
    auto it = shard.idle.find(key);
    if (it == shard.idle.end()) return nullptr;
    size_t removed = 0;
    // An emptied list stays, and so does a count that drops to zero: the
    // connection comes back with the answer's end, and its put then needs
    // no allocation. A pool serves a handful of origins.
    auto conn = takeFrom(it->second, near, now, idleTimeout_, &removed);
    forget(key, removed);
    return conn;
  };
  if (near) return takeFromShard(shardFor(near));
  for (auto& shard : shards_) {
    if (auto conn = takeFromShard(shard)) return conn;
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<Connection> conn) {
  if (!conn || !conn->socket().is_open() || maxIdlePerKey_ == 0) return;
  conn->reused = true;
  conn->idleSince = Clock::now();
  auto executor = conn->socket().get_executor();
  const auto* context = contextOf(*conn);
  bool placed = false;
  {
    std::lock_guard lock(countMu_);
    auto& n = idlePerKey_[conn->key()];
    if (n < maxIdlePerKey_) {
      ++n;
      placed = true;
    }
  }
  // The longest waiting one makes room: it is the least likely to be
  // wanted again before it expires. Closed (by its destructor) outside
  // every lock.
  std::unique_ptr<Connection> evicted;
  if (!placed) {
    evicted = takeOldest(conn->key());
    if (!evicted) return;  // every place is being filled by other callers
  }
  {
    auto& shard = shardFor(context);
    std::lock_guard lock(shard.mu);
    shard.idle[conn->key()].push_back(std::move(conn));
  }
  // A sweeper that stops clears sweeping_ before its last look at the
  // shards, so either it sees this connection or this sees it gone.
  if (sweeping_.load()) return;
  std::shared_ptr<asio::steady_timer> start;
  {
    std::lock_guard lock(timerMu_);
    if (!timer_) {
      start = timer_ = std::make_shared<asio::steady_timer>(executor);
      sweeping_.store(true);
    }
  }
  // Started outside the lock: co_spawn may run the sweeper at once.
  if (start) {
    asio::co_spawn(executor, sweep(weak_from_this(), std::move(start)),
                   base::LogTaskFailure(base::Logger(), "idle connection sweeper"));
  }
}

void ConnectionPool::closeIdle() {
  std::vector<std::map<std::string, std::vector<std::unique_ptr<Connection>>>> closing;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, list] : shard.idle) forget(key, list.size());
    closing.push_back(std::move(shard.idle));
    shard.idle.clear();
  }
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(timerMu_);
    timer.swap(timer_);
    sweeping_.store(false);
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void ConnectionPool::forget(const std::string& key, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(countMu_);
  auto it = idlePerKey_.find(key);
  if (it == idlePerKey_.end()) return;
  it->second -= std::min(it->second, n);
}

std::unique_ptr<Connection> ConnectionPool::takeOldest(const std::string& key) {
  // Each list is in parking order, so its front waited longest there.
  Shard* oldest = nullptr;
  Clock::time_point since{};
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    auto it = shard.idle.find(key);
    if (it == shard.idle.end() || it->second.empty()) continue;
    if (!oldest || it->second.front()->idleSince < since) {
      oldest = &shard;
      since = it->second.front()->idleSince;
    }
  }
  if (!oldest) return nullptr;
  std::lock_guard lock(oldest->mu);
  auto it = oldest->idle.find(key);
  // Taken meanwhile by another caller, which gave its place back.
  if (it == oldest->idle.end() || it->second.empty()) return nullptr;
  auto conn = std::move(it->second.front());
  it->second.erase(it->second.begin());
  if (it->second.empty()) oldest->idle.erase(it);
  return conn;
}

size_t ConnectionPool::idleCount() const {
  size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, list] : shard.idle) n += list.size();
  }
  return n;
}

std::optional<Clock::time_point> ConnectionPool::expire(const std::shared_ptr<asio::steady_timer>& timer) {
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard timerLock(timerMu_);
  if (timer_ != timer) return std::nullopt;
  sweeping_.store(false);
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto it = shard.idle.begin(); it != shard.idle.end();) {
      auto& list = it->second;
      for (auto c = list.begin(); c != list.end();) {
        const auto expiry = (*c)->idleSince + idleTimeout_;
        if (expiry <= now) {
          closing.push_back(std::move(*c));
          c = list.erase(c);
          forget(it->first, 1);
        } else {
          if (!next || expiry < *next) next = expiry;
          ++c;
        }
      }
      it = list.empty() ? shard.idle.erase(it) : std::next(it);
    }
  }
  if (next) {
    sweeping_.store(true);
  } else {
    timer_.reset();
  }
  return next;
}

asio::awaitable<void> ConnectionPool::sweep(std::weak_ptr<ConnectionPool> weak,
                                            std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    std::optional<Clock::time_point> next;
    if (auto self = weak.lock()) next = self->expire(timer);
    if (!next) co_return;
    timer->expires_at(*next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace tavix::linkclient
