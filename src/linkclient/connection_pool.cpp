#include "linkclient/connection_pool.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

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

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    auto conn = std::move(list.back());  // most recently used first
    list.pop_back();
    if (now - conn->idleSince < idleTimeout_ && stillOpen(*conn)) return conn;
    conn->close();
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<Connection> conn) {
  if (!conn || !conn->socket().is_open() || maxIdlePerKey_ == 0) return;
  conn->reused = true;
  conn->idleSince = Clock::now();
  auto executor = conn->socket().get_executor();
  std::shared_ptr<asio::steady_timer> start;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[conn->key()];
    if (list.size() >= maxIdlePerKey_) return;  // closed by its destructor
    list.push_back(std::move(conn));
    if (!timer_) start = timer_ = std::make_shared<asio::steady_timer>(executor);
  }
  // Started outside the lock: co_spawn may run the sweeper at once.
  if (start) asio::co_spawn(executor, sweep(weak_from_this(), std::move(start)), asio::detached);
}

void ConnectionPool::closeIdle() {
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> closing;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
    timer.swap(timer_);
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

std::optional<Clock::time_point> ConnectionPool::expire(const std::shared_ptr<asio::steady_timer>& timer) {
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(mu_);
  if (timer_ != timer) return std::nullopt;
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end();) {
      const auto expiry = (*c)->idleSince + idleTimeout_;
      if (expiry <= now) {
        closing.push_back(std::move(*c));
        c = list.erase(c);
      } else {
        if (!next || expiry < *next) next = expiry;
        ++c;
      }
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  if (!next) timer_.reset();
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
