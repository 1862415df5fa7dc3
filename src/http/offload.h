// Runs blocking work (key derivation, synced file writes) on a worker pool
// and resumes the awaiting coroutine on its own executor afterwards, so the
// threads that carry connections never block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace tavix::http {

template <class F>
auto offload(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  namespace asio = boost::asio;
  // co_spawn runs the work on the pool's threads; only its result comes back
  // through the caller's executor. Blocking work cannot be cancelled, and a
  // cancellation that reached the spawned coroutine as it finishes would
  // throw out of the pool's thread: the caller's cancellation stays out.
  co_return co_await asio::co_spawn(
      pool.get_executor(), [&fn]() -> asio::awaitable<std::invoke_result_t<F>> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace tavix::http
