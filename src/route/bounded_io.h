// Socket operations bounded by a Deadline. Each one races a timer; when the
// timer wins, the operation is cancelled and reports asio::error::timed_out.
// Cancellation of the awaiting coroutine reaches both and reports
// operation_aborted, and so does the shutdown's stop of outgoing work
// (outgoing_stop.h), with or without a deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/outgoing_stop.h"
#include "route/dialer.h"

namespace tavix::route {

// std::tuple of a completion signature's arguments.
template <class Signature>
struct CompletionTuple;
template <class R, class... Args>
struct CompletionTuple<R(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};

// The closing handshakes of an orderly end pass OnStop::Ignore: they are
// part of the shutdown and bounded by their own deadline.
enum class OnStop { End, Ignore };

// Awaits a deferred operation whose completion starts with an error_code,
// e.g. withDeadline(sock.async_connect(ep, asio::deferred), deadline).
// Returns the operation's completion arguments as a tuple.
template <typename Op>
auto withDeadline(Op op, Deadline deadline, OnStop onStop = OnStop::End)
    -> boost::asio::awaitable<typename CompletionTuple<boost::asio::completion_signature_of_t<Op>>::type> {
  namespace asio = boost::asio;
  using Result = typename CompletionTuple<asio::completion_signature_of_t<Op>>::type;
  const auto executor = co_await asio::this_coro::executor;
  // The stop cancels the timer on the operation's own executor; the timer
  // is gone (and the pointer cleared) by the time a late one runs.
  auto timerRef = std::make_shared<asio::steady_timer*>(nullptr);
  if (onStop == OnStop::Ignore && !deadline) co_return co_await std::move(op)(asio::as_tuple(asio::use_awaitable));
  if (!deadline) {
    // Ended only by the stop and by the cancellation of the awaiting
    // coroutine: one cancellation signal serves both, where a timer and a
    // parallel group would cost more than a small read itself.
    struct Cut {
      asio::cancellation_signal signal;
      bool done = false;
    };
    auto cut = std::make_shared<Cut>();
    // The stop runs on another thread and reaches the signal through the
    // executor, by which time the operation may be over.
    base::StopHook hook(executor, [executor, cut] {
      asio::post(executor, [cut] {
        if (!cut->done) cut->signal.emit(asio::cancellation_type::terminal);
      });
    });
    if (hook.refused()) {
      Result refused{};
      std::get<0>(refused) = asio::error::operation_aborted;
      co_return refused;
    }
    // The coroutine's own cancellation goes on to the operation.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) slot.assign([cut](asio::cancellation_type type) { cut->signal.emit(type); });
    auto result =
        co_await std::move(op)(asio::bind_cancellation_slot(cut->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    cut->done = true;
    if (slot.is_connected()) slot.clear();
    co_return result;
  }
  std::optional<base::StopHook> stop;
  if (onStop == OnStop::End)
    stop.emplace(executor, [executor, timerRef] {
      asio::post(executor, [timerRef] {
        if (*timerRef) (*timerRef)->cancel();
      });
    });
  if (stop && stop->refused()) {
    Result refused{};
    std::get<0>(refused) = asio::error::operation_aborted;
    co_return refused;
  }
  asio::steady_timer timer(executor, deadline ? *deadline : std::chrono::steady_clock::time_point::max());
  *timerRef = &timer;
  auto all = co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  *timerRef = nullptr;
  // all = (order, op args..., timer error)
  constexpr size_t n = std::tuple_size_v<decltype(all)>;
  auto result = [&]<size_t... I>(std::index_sequence<I...>) { return std::make_tuple(std::get<I + 1>(all)...); }
  (std::make_index_sequence<n - 2>{});
  const boost::system::error_code timerEc = std::get<n - 1>(all);
  auto& ec = std::get<0>(result);
  if (ec == asio::error::operation_aborted && std::get<0>(all)[0] == 1 && !timerEc) {
    ec = asio::error::timed_out;
  }
  co_return result;
}

// Reads exactly buf.size() bytes. Returns the error (eof when the stream ended
// first) and the bytes read.
inline boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> readFull(Conn& sock,
                                                                                      boost::asio::mutable_buffer buf,
                                                                                      Deadline deadline) {
  return withDeadline(boost::asio::async_read(sock, buf, boost::asio::deferred), deadline);
}

inline boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> writeAll(Conn& sock,
                                                                                      boost::asio::const_buffer buf,
                                                                                      Deadline deadline) {
  return withDeadline(boost::asio::async_write(sock, buf, boost::asio::deferred), deadline);
}

// Go-style texts for the I/O failures a peer causes: "EOF" / "unexpected EOF"
// (the stream ended before / after the first byte), "i/o timeout", and the
// system's text otherwise.
std::string ioErrorText(const boost::system::error_code& ec, size_t bytesRead = 0);

}  // namespace tavix::route
