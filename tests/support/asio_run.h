// Runs coroutines to completion from a test body. The io_context lives in
// the runner, so sockets a coroutine returns stay usable afterwards.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

namespace tavix::testsupport {

class IoRunner {
 public:
  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto fut = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  // Runs the work and cancels it (terminal cancellation) after `after`.
  template <class T>
  T runCancelledAfter(boost::asio::awaitable<T> work, std::chrono::milliseconds after) {
    boost::asio::cancellation_signal signal;
    boost::asio::steady_timer timer(io_, after);
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) signal.emit(boost::asio::cancellation_type::terminal);
    });
    auto fut = boost::asio::co_spawn(io_, std::move(work),
                                     boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    io_.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready && io_.run_one() > 0) {
    }
    timer.cancel();
    io_.run();
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
};

}  // namespace tavix::testsupport
