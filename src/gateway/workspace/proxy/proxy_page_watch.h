// Remote work on behalf of a page, watched for the page going away: a page
// that closes its connection cancels the work (its awaited operations see a
// terminal cancellation). Bytes of a next request (a pipelining client) are
// kept for the server and end the watch, not the work.
//
// The watch waits for the page's socket to become readable, which costs no
// system call until it does, and the work runs in one coroutine of its own
// that carries the cancellation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "http/exchange.h"

namespace tavix::gateway {

class PageWatch : public std::enable_shared_from_this<PageWatch> {
 public:
  explicit PageWatch(http::Exchange& ex) : ex_(ex) {}
  // Starts watching unless bytes of a next request are already buffered.
  void start();
  // The work ended: the watch lets go of the exchange.
  void stop();
  bool pageGone() const { return gone_; }
  asio::cancellation_slot workSlot() { return cancelWork_.slot(); }

 private:
  void arm();
  void onReadable();

  http::Exchange& ex_;
  asio::cancellation_signal cancelWork_;
  bool stopped_ = false;
  bool gone_ = false;
};

// The work's result, or none when the page went away first.
template <class T>
asio::awaitable<std::optional<T>> unlessPageLeaves(http::Exchange& ex, asio::awaitable<T> work) {
  auto watch = std::make_shared<PageWatch>(ex);
  watch->start();
  auto [failure, result] =
      co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(work),
                              asio::bind_cancellation_slot(watch->workSlot(), asio::as_tuple(asio::use_awaitable)));
  watch->stop();
  if (watch->pageGone()) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

}  // namespace tavix::gateway
