// Bridges from Asio coroutines to a session's worker thread: the job runs
// there and the awaiting coroutine resumes on its own executor. A job that
// never runs (the session ended first) completes with the given fallback,
// so no coroutine waits forever.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "sshclient/session_worker.h"

namespace tavix::sshclient {

// Completes an Asio handler once, with the fallback when nobody delivered a
// value before the last reference went away.
template <class T, class Handler>
class OnceCompletion {
 public:
  OnceCompletion(Handler h, T fallback)
      : handler_(std::move(h)),
        executor_(boost::asio::get_associated_executor(handler_)),
        // The awaiting coroutine counts as work of its context until it
        // resumes, so the context does not run dry meanwhile.
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)),
        fallback_(std::move(fallback)) {}
  ~OnceCompletion() {
    if (!done_) deliver(std::move(fallback_));
  }
  void complete(T value) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    deliver(std::move(value));
  }

 private:
  void deliver(T value) {
    boost::asio::post(executor_, [h = std::move(handler_), v = std::move(value), work = std::move(work_)]() mutable {
      std::move(h)(std::move(v));
    });
  }
  std::mutex mu_;
  Handler handler_;
  boost::asio::associated_executor_t<Handler> executor_;
  std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                            boost::asio::execution::outstanding_work.tracked))>
      work_;
  T fallback_;
  bool done_ = false;
};

// Calls start(complete) where complete(T) may be called from any thread,
// at most once; resumes with fallback when complete is dropped uncalled.
//
// Deliberately not a coroutine itself: g++ 12 destroys a by-value coroutine
// parameter built from a temporary twice, so the values go straight into
// the initiation.
template <class T>
boost::asio::awaitable<T> awaitCallback(std::function<void(std::function<void(T)>)> start, T fallback) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [start = std::move(start), fallback = std::move(fallback)](auto handler) mutable {
        using H = decltype(handler);
        auto once = std::make_shared<OnceCompletion<T, H>>(std::move(handler), std::move(fallback));
        start([once](T value) { once->complete(std::move(value)); });
      },
      asio::use_awaitable);
}

// Runs fn on the worker; whenGone when the session has ended.
template <class T>
boost::asio::awaitable<T> onWorker(const std::shared_ptr<SessionWorker>& worker, std::function<T(ssh_session)> fn,
                                   T whenGone) {
  return awaitCallback<T>(
      [worker, fn = std::move(fn)](std::function<void(T)> complete) {
        if (!worker) return;
        worker->post([fn, complete](ssh_session s) { complete(fn(s)); });
      },
      std::move(whenGone));
}

}  // namespace tavix::sshclient
