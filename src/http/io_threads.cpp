/*
 * Spreads network work over several io_contexts, each run by a single thread. The work guards made
 * in prepare() keep an idle context's run() from returning, so run() blocks until release() drops
 * them and the remaining work drains. The context list is read without the mutex in next() and
 * run(), so prepare() must have finished before either is called.
 */
#include "http/io_threads.h"

#include <thread>

#include "base/task_failure.h"

namespace tavix::http {
namespace {

void runLogging(boost::asio::io_context& io, const base::Logger& logger) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // run() may be called again after a handler threw; what the context
      // still holds goes on.
      base::logTaskFailure(logger, "network thread handler", std::current_exception());
    }
  }
}

}  // namespace

IoThreads::~IoThreads() { release(); }

void IoThreads::prepare(unsigned threads) {
  std::lock_guard lock(mu_);
  guards_.emplace_back(main_.get_executor());
  // Counting starts at 1 because the main context is the first thread's; 0 or 1 adds no other.
  for (unsigned i = 1; i < threads; ++i) {
    others_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(others_.back()->get_executor());
  }
}

boost::asio::io_context& IoThreads::next() {
  // With two other contexts the turns go 0, 1, 2, 0: main, others_[0], others_[1], main.
  const size_t n = turn_.fetch_add(1, std::memory_order_relaxed) % (others_.size() + 1);
  return n == 0 ? main_ : *others_[n - 1];
}

void IoThreads::run() {
  std::vector<std::thread> threads;
  threads.reserve(others_.size());
  for (auto& io : others_) threads.emplace_back([this, &io] { runLogging(*io, logger_); });
  runLogging(main_, logger_);
  for (auto& t : threads) t.join();
}

void IoThreads::forEachContext(const std::function<void(boost::asio::io_context&)>& f) {
  std::lock_guard lock(mu_);
  f(main_);
  for (auto& io : others_) f(*io);
}

void IoThreads::release() {
  std::lock_guard lock(mu_);
  guards_.clear();
}

}  // namespace tavix::http
