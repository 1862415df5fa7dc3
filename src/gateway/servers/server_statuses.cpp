/*
 * Holds the last raw status of each server in memory and builds the shown status from it on
 * request. set stores a status as given, and status() copies it out, then lets compose add the
 * stored record and the cached figures. The additions are not written back to the map, so snapshot
 * returns the raw entries. A shared mutex lets readers run side by side.
 */
#include "gateway/servers/server_statuses.h"

#include <mutex>

#include "base/text.h"
#include "gateway/servers/status_refresh.h"

namespace tavix::gateway {

namespace {

// The figures kept in the state file, marked as such.
void showCachedFigures(model::ServerStatus& st, const model::MetricsSnapshot& cached) {
  st.cpuPercent = cached.cpuPercent;
  st.memoryPercent = cached.memoryPercent;
  st.diskPercent = cached.diskPercent;
  st.metricsObservedAt = cached.observedAt;
  // compose reads this flag to tell cached figures from live ones, so a status that passes through
  // again can still take newer cached figures.
  st.metricsCached = true;
}

}  // namespace

ServerStatuses::ServerStatuses(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

// The steps build on each other: the raw entry or a "checking" placeholder first, then the record,
// then the figures. The record step may clear authenticated, which the figures step reads.
model::ServerStatus ServerStatuses::compose(const std::string& id, std::optional<model::ServerStatus> raw,
                                            const model::Server* stored, const model::MetricsSnapshot* cached) {
  model::ServerStatus st;
  if (raw) {
    st = std::move(*raw);
  } else {
    st.serverId = id;
    st.state = std::string(model::kServerUnknown);
    st.message = std::string(kStatusChecking);
  }
  if (stored) {
    if (st.version.empty()) st.version = base::trimmed(stored->remoteVersion);
    // A suspended check overrides the recorded state, except during a running refresh, whose
    // progress stays visible. Clearing authenticated also makes live figures give way to cached
    // ones: a status with live CPU 40 and a cached 25 then shows 25.
    if (stored->backgroundCheckSuspended && !st.refreshing) {
      st.state = std::string(model::kServerAuthError);
      st.message = std::string(kStatusSuspended);
      st.authenticated = false;
    }
  }
  // Figures read live stay live; every other status shows the cached ones.
  const bool liveFigures = st.authenticated && !st.metricsCached && !st.metricsObservedAt.isZero();
  if (cached && !liveFigures) showCachedFigures(st, *cached);
  return st;
}

model::ServerStatus ServerStatuses::status(const std::string& id) {
  std::optional<model::ServerStatus> raw;
  {
    std::shared_lock lock(mu_);
    // The entry is copied so that the lock is released before the store is asked.
    if (auto it = statuses_.find(id); it != statuses_.end()) raw = it->second;
  }
  const auto stored = store_->server(id);
  const auto cached = store_->metricsSnapshot(id);
  return compose(id, std::move(raw), stored ? &*stored : nullptr, cached ? &*cached : nullptr);
}

void ServerStatuses::set(model::ServerStatus st) {
  std::unique_lock lock(mu_);
  // The id is copied first because st is moved from in the next statement.
  const std::string id = st.serverId;
  statuses_[id] = std::move(st);
}

void ServerStatuses::erase(const std::string& id) {
  std::unique_lock lock(mu_);
  statuses_.erase(id);
}

std::map<std::string, model::ServerStatus> ServerStatuses::snapshot() {
  std::shared_lock lock(mu_);
  return statuses_;
}

base::Time ServerStatuses::checkedAt(const std::string& id) {
  std::shared_lock lock(mu_);
  if (auto it = statuses_.find(id); it != statuses_.end()) return it->second.checkedAt;
  return {};
}

bool ServerStatuses::applyCachedMetrics(model::ServerStatus& st, const std::string& id) {
  auto cached = store_->metricsSnapshot(id);
  if (!cached) return false;
  showCachedFigures(st, *cached);
  return true;
}

}  // namespace tavix::gateway
