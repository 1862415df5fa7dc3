// Work the launcher starts without a request waiting for it: queued server
// refreshes, logouts of dropped sessions, metric sign-ins. Every such task is
// tracked here so that shutdown can ask it to stop and wait for it within
// its own deadline, and none outlives the launcher server it works for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace tavix::http {

class BackgroundTasks {
 public:
  using Task = std::function<boost::asio::awaitable<void>()>;

  explicit BackgroundTasks(boost::asio::io_context& io, base::Logger logger = base::Logger());
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs the task on a strand of its own. False (nothing runs) once
  // shutdown has begun. A failure that escapes the task is logged and ends
  // only that task.
  bool spawn(Task task);
  // Refuses new tasks, asks every running one to stop (terminal
  // cancellation) and waits until all have ended or the deadline passes.
  // True when none is left. Must not be called from a task's own thread.
  bool cancelAndJoin(std::chrono::steady_clock::time_point deadline);
  size_t running() const;

 private:
  struct Entry {
    explicit Entry(boost::asio::strand<boost::asio::io_context::executor_type> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::cancellation_signal signal;  // touched only on the strand
  };
  void finished(uint64_t id);

  boost::asio::io_context& io_;
  base::Logger logger_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::shared_ptr<Entry>> tasks_;
};

}  // namespace tavix::http
