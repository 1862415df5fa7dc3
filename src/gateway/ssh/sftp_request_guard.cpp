/*
 * Watches the client's socket while an SFTP request runs and fires an interrupter once the client
 * has gone. interruptWhenPageLeaves peeks at the socket and calls SFTPInterrupt, which holds the
 * callback and remembers the interruption, so arming and interrupting may come in either order.
 */
#include "gateway/ssh/sftp_request_guard.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace tavix::gateway {

namespace {

// While the request has not read its body, the page's bytes are that body:
// look again after this long.
constexpr std::chrono::milliseconds kBodyRecheck{50};

enum class PeerState { left, quiet, sent };

PeerState peerState(int fd) {
  char probe = 0;
  // Peeking leaves the byte for whoever reads the request body, and the call never blocks.
  const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return PeerState::left;
  if (n > 0) return PeerState::sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::quiet;
  return PeerState::left;  // reset, or the socket is unusable
}

}  // namespace

void SFTPInterrupt::arm(std::function<void()> interrupter) {
  {
    std::lock_guard lock(mu_);
    if (!interrupted_) {
      interrupter_ = std::move(interrupter);
      return;
    }
  }
  // The interruption came first, so the callback runs at once instead of being stored. It runs
  // outside the lock, as in interrupt, so it may call back into this object without deadlock.
  if (interrupter) interrupter();
}

void SFTPInterrupt::interrupt() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    fn = interrupter_;
  }
  if (fn) fn();
}

bool SFTPInterrupt::interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

asio::awaitable<void> interruptWhenPageLeaves(http::Exchange& ex, std::shared_ptr<SFTPInterrupt> interrupt) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto& socket = ex.stream().socket();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool watching = true;
  while (state.cancelled() == asio::cancellation_type::none) {
    if (watching) {
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      // Cancellation also ends the wait with an error, so it is checked before the error is read.
      if (state.cancelled() != asio::cancellation_type::none) break;
      if (ec) {
        watching = false;
        continue;
      }
      const PeerState peer = peerState(socket.native_handle());
      if (peer == PeerState::left) {
        interrupt->interrupt();
        watching = false;
        continue;
      }
      if (peer == PeerState::quiet) continue;
      // With the body complete, further bytes are not part of it and would keep the socket
      // readable, so watching stops. Until then the pause below prevents a busy loop over unread
      // body bytes.
      if (ex.body().complete()) {
        watching = false;
        continue;
      }
      timer.expires_after(kBodyRecheck);
    } else {
      // Nothing more to watch: wait for the request to end.
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace tavix::gateway
