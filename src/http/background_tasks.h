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
  struct Entry;
  // What the tasks share with the tracker: a task's entry may end after
  // the tracker (its handler destroyed with the io_context) or before it.
  struct Registry {
    std::mutex mu;
    std::condition_variable idle;
    bool closed = false;
    uint64_t nextId = 0;
    // Weak: the handlers of a task own its entry, so that the entry, and
    // the strand in it, ends with them, also when the io_context destroys
    // them unrun, while the strand's service is still there.
    std::map<uint64_t, std::weak_ptr<Entry>> tasks;
    void finished(uint64_t id);
  };
  struct Entry {
    Entry(boost::asio::strand<boost::asio::io_context::executor_type> s, std::shared_ptr<Registry> r, uint64_t i)
        : strand(std::move(s)), registry(std::move(r)), id(i) {}
    ~Entry() { registry->finished(id); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::cancellation_signal signal;  // touched only on the strand
    std::shared_ptr<Registry> registry;
    uint64_t id;
  };

  boost::asio::io_context& io_;
  base::Logger logger_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace tavix::http
