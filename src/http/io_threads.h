// The threads that carry the listener's connections: one io_context per
// thread, so that a connection, the upstream connections it opens and their
// timers all complete on the thread that started them, without hand-offs
// between threads. The server's own context is the first of them and also
// carries the background work.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace tavix::http {

class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& main, base::Logger logger = base::Logger())
      : main_(main), logger_(std::move(logger)) {}
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Adds the contexts of `threads - 1` more threads and keeps every context
  // running until release(); called once, before anything asks for next().
  void prepare(unsigned threads);
  // The context of the next connection, in turn; each is run by one thread.
  boost::asio::io_context& next();
  // Runs the main context on the calling thread and each other one on a
  // thread of its own; returns once, after release(), every context
  // finished what it still held. A handler that throws is logged and the
  // thread runs on: one bad handler does not end the launcher.
  void run();
  // Calls f with every context, the main one first.
  void forEachContext(const std::function<void(boost::asio::io_context&)>& f);
  // Lets the contexts end as soon as their work does. Until then none may
  // end early: a connection on one context can use a socket of another.
  void release();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  boost::asio::io_context& main_;
  base::Logger logger_;
  std::vector<std::unique_ptr<boost::asio::io_context>> others_;
  std::mutex mu_;
  std::vector<Guard> guards_;
  std::atomic<size_t> turn_{0};
};

}  // namespace tavix::http
