/*
 * Builds a coroutine lock from a channel with room for one value: sending takes the lock,
 * receiving frees it.
 */
#include "linkclient/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavix::linkclient {

namespace asio = boost::asio;

asio::awaitable<bool> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  Channel* slot;
  {
    std::lock_guard guard(mu_);
    // The channel is made on the first lock, with that coroutine's executor; mu_ keeps two first
    // callers from each making one.
    if (!slot_) slot_ = std::make_unique<Channel>(executor, 1);
    slot = slot_.get();
  }
  auto [ec] = co_await slot->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void AsyncMutex::unlock() {
  Channel* slot;
  {
    std::lock_guard guard(mu_);
    slot = slot_.get();
  }
  if (slot) slot->try_receive([](boost::system::error_code) {});
}

}  // namespace tavix::linkclient
