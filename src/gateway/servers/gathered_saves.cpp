// What background refreshes learn (figures, the remote's version and
// instance id) is gathered for up to a second and written in one save, so
// a thousand refreshes ending close together do not rewrite the state file
// a thousand times. User edits never wait here: they are saved at once.
#include <algorithm>

#include "gateway/servers/servers_service.h"

namespace tavix::gateway {

namespace asio = boost::asio;

void ServersService::gatherServerChange(const std::string& id, store::ServerChange change) {
  {
    std::lock_guard lock(metricsCacheMu_);
    store::ServerChange& slot = pendingChanges_[id];
    if (slot) {
      // Both apply, in the order learned; the save needs one to change
      // something.
      slot = [first = std::move(slot), then = std::move(change)](model::Server& s) -> base::Status {
        const bool changedFirst = static_cast<bool>(first(s));
        const bool changedThen = static_cast<bool>(then(s));
        if (changedFirst || changedThen) return {};
        return base::failMsg("no change");
      };
    } else {
      slot = std::move(change);
    }
  }
  scheduleGatheredFlush();
}

void ServersService::scheduleGatheredFlush() {
  {
    std::lock_guard lock(metricsCacheMu_);
    if (metricsFlushScheduled_) return;
    metricsFlushScheduled_ = true;
  }
  if (!tasks_.spawn([this]() -> asio::awaitable<void> { co_await flushCachedMetrics(); })) {
    // Shutting down: the flush after the tasks have stopped writes it.
    std::lock_guard lock(metricsCacheMu_);
    metricsFlushScheduled_ = false;
  }
}

void ServersService::flushGatheredNow() {
  std::map<std::string, model::MetricsSnapshot> figures;
  std::map<std::string, store::ServerChange> changes;
  {
    std::lock_guard lock(metricsCacheMu_);
    figures.swap(pendingMetrics_);
    changes.swap(pendingChanges_);
    metricsFlushScheduled_ = false;
  }
  if (figures.empty() && changes.empty()) return;
  if (auto saved = store_->applyGathered(changes, figures); !saved) {
    logger_.logf("save what refreshes of %zu servers gathered: %s", std::max(figures.size(), changes.size()),
                 saved.error().message().c_str());
  }
}

}  // namespace tavix::gateway
