/*
 * Collects metrics and record changes per server id in two maps and writes them to the store
 * together. Each addition asks for a flush, but a flag lets only one be pending, which waits for
 * the delay and then writes on the blocking pool. One mutex guards the maps and the flag and is
 * never held during the store write.
 */
#include "gateway/servers/gathered_saves.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/servers/status_refresh.h"
#include "http/offload.h"

namespace tavix::gateway {

namespace asio = boost::asio;

GatheredSaves::GatheredSaves(std::shared_ptr<store::Store> store, base::Logger logger, asio::thread_pool& blocking,
                             http::BackgroundTasks& tasks)
    : store_(std::move(store)), logger_(std::move(logger)), blocking_(blocking), tasks_(tasks) {}

void GatheredSaves::cacheMetrics(const std::string& id, const model::MetricsSnapshot& snapshot) {
  {
    std::lock_guard lock(mu_);
    // A newer snapshot of the same server replaces the one still waiting.
    pendingMetrics_[id] = snapshot;
  }
  // Called after the lock is released, because scheduleFlush takes the same non-recursive mutex.
  scheduleFlush();
}

void GatheredSaves::gatherServerChange(const std::string& id, store::ServerChange change) {
  {
    std::lock_guard lock(mu_);
    store::ServerChange& slot = pendingChanges_[id];
    if (slot) {
      // Both apply, in the order learned; the save needs one to change
      // something.
      slot = [first = std::move(slot), then = std::move(change)](model::Server& s) -> base::Status {
        // Both results are taken before they are tested; a direct "first(s) || then(s)" would skip
        // the second change whenever the first succeeded.
        const bool changedFirst = static_cast<bool>(first(s));
        const bool changedThen = static_cast<bool>(then(s));
        if (changedFirst || changedThen) return {};
        return base::failMsg("no change");
      };
    } else {
      slot = std::move(change);
    }
  }
  scheduleFlush();
}

void GatheredSaves::scheduleFlush() {
  {
    std::lock_guard lock(mu_);
    if (flushScheduled_) return;
    flushScheduled_ = true;
  }
  if (!tasks_.spawn([this]() -> asio::awaitable<void> { co_await flushSoon(); })) {
    // Shutting down: the flush after the tasks have stopped writes it.
    std::lock_guard lock(mu_);
    // Without this reset, later additions would take a flush to be pending and never ask for one.
    flushScheduled_ = false;
  }
}

asio::awaitable<void> GatheredSaves::flushSoon() {
  // Refreshes that end close together share one flush; at shutdown the
  // wait ends early and what was gathered is still written.
  asio::steady_timer timer(co_await asio::this_coro::executor, kMetricsFlushDelay);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await http::offload(blocking_, [&] {
    flushNow();
    return true;
  });
}

void GatheredSaves::flushNow() {
  std::map<std::string, model::MetricsSnapshot> figures;
  std::map<std::string, store::ServerChange> changes;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the maps in one short step. The flag is cleared under the same lock, so an
    // addition that arrives during the write lands in the fresh maps and schedules its own flush.
    figures.swap(pendingMetrics_);
    changes.swap(pendingChanges_);
    flushScheduled_ = false;
  }
  if (figures.empty() && changes.empty()) return;
  if (auto saved = store_->applyGathered(changes, figures); !saved) {
    logger_.logf("save what refreshes of %zu servers gathered: %s", std::max(figures.size(), changes.size()),
                 saved.error().message().c_str());
  }
}

}  // namespace tavix::gateway
