// The dashboard: every stored server with its live status, and the poll
// that drives the background refresh (there is no timer of its own).
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "gateway/launcher/dashboard_reply.h"
#include "gateway/launcher/launcher_service.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

bool sameRoute(const model::RoutePolicy& a, const model::RoutePolicy& b) {
  return a.mode == b.mode && a.bastionEntryId == b.bastionEntryId && a.proxy.scheme == b.proxy.scheme &&
         a.proxy.host == b.proxy.host && a.proxy.port == b.proxy.port && a.proxy.username == b.proxy.username &&
         a.proxy.savePassword == b.proxy.savePassword && a.proxy.secretRevision == b.proxy.secretRevision;
}

// Route views of many servers from one snapshot's preferences. A server's
// effective route depends only on its own stored route and the launcher's,
// and most servers store the same one, so the last answer is kept; the
// route's fingerprint is worked out only when a live session has one to
// compare.
class RouteViews {
 public:
  explicit RouteViews(const model::Preferences& prefs) : prefs_(prefs) {}

  model::RouteView of(const model::Server& s, const std::vector<std::string>& liveFingerprints) {
    model::RouteView view;
    view.policy = s.route;
    if (!known_ || !sameRoute(lastStored_, s.route)) {
      lastStored_ = s.route;
      known_ = true;
      auto effective = model::ResolveServerRoute(prefs_, s);
      lastEffective_ = effective ? std::optional<model::RoutePolicy>(std::move(*effective)) : std::nullopt;
      lastFingerprint_.reset();
    }
    if (!lastEffective_) return view;
    view.effectivePolicy = *lastEffective_;
    for (const std::string& live : liveFingerprints) {
      if (base::isBlank(live)) continue;
      if (!lastFingerprint_) lastFingerprint_ = model::RouteFingerprint(view.effectivePolicy);
      if (live != *lastFingerprint_) view.reconnectRequired = true;
    }
    return view;
  }

 private:
  const model::Preferences& prefs_;
  bool known_ = false;
  model::RoutePolicy lastStored_;
  std::optional<model::RoutePolicy> lastEffective_;
  std::optional<std::string> lastFingerprint_;
};

}  // namespace

asio::awaitable<std::string> LauncherService::dashboard() {
  ServerFleet& fleet = *parts_.servers;
  // Shared, not copied: the rows point into it until the reply is written.
  const std::shared_ptr<const model::State> state = parts_.store->current();
  std::map<std::string, model::ServerStatus> raw = fleet.statusSnapshot();
  const std::map<std::string, ServerFleet::LiveState> liveByServer = fleet.liveSessions();
  const base::Time now = parts_.clock->now();

  // Saved-password lookups may read sealed files: the rows are built off the
  // network threads.
  std::vector<DashboardRow> rows = co_await http::offload(*parts_.blocking, [&] {
    std::vector<bool> saved;
    if (parts_.credentials) {
      std::vector<std::string> ids;
      ids.reserve(state->servers.size());
      for (const auto& s : state->servers) ids.push_back(s.id);
      saved = parts_.credentials->HasSaved(ids);
    }
    const ServerFleet::LiveState nothingLive;
    RouteViews routes(state->preferences);
    std::vector<DashboardRow> out;
    out.reserve(state->servers.size());
    for (const auto& s : state->servers) {
      DashboardRow row;
      row.server = &s;
      row.hasSavedPassword = out.size() < saved.size() && saved[out.size()];
      std::optional<model::ServerStatus> entry;
      if (auto it = raw.find(s.id); it != raw.end()) entry = std::move(it->second);
      const auto cached = state->metricsCache.find(s.id);
      row.status = fleet.composeStatus(s.id, std::move(entry), &s,
                                       cached == state->metricsCache.end() ? nullptr : &cached->second);
      const auto liveIt = liveByServer.find(s.id);
      const ServerFleet::LiveState& live = liveIt == liveByServer.end() ? nothingLive : liveIt->second;
      row.active = live.workspace;
      row.routeView = routes.of(s, live.routeFingerprints);
      row.autoRefresh = s.savePassword && s.backgroundMetrics && s.checkIntervalSeconds > 0 &&
                        !s.backgroundCheckSuspended && !live.authFailed;
      if (row.autoRefresh) {
        const base::Time& checked = row.status.checkedAt;
        row.nextCheckAt = checked.isZero() ? now : checked.add(std::chrono::seconds(s.checkIntervalSeconds));
        if (row.nextCheckAt < now) row.nextCheckAt = now;
      }
      out.push_back(std::move(row));
    }
    return out;
  });
  for (const auto& row : rows) fleet.maybeRefresh(*row.server);

  // Favourites first, each group in the stored order.
  std::vector<const DashboardRow*> shown;
  shown.reserve(rows.size());
  for (const auto& row : rows)
    if (row.server->favorite) shown.push_back(&row);
  for (const auto& row : rows)
    if (!row.server->favorite) shown.push_back(&row);
  const std::string latest = parts_.latestVersion ? parts_.latestVersion() : std::string();
  const std::string address = parts_.listenerAddress ? parts_.listenerAddress() : std::string();
  co_return dashboardEnvelope({.appName = kDisplayName,
                               .version = kVersion,
                               .latestVersion = latest,
                               .pinConfigured = state->pinConfigured(),
                               .preferences = state->preferences,
                               .rows = shown,
                               .activeLimit = kActiveSessionLimit,
                               .activeCount = fleet.activeSessionCount(),
                               .launcherAddress = address});
}

}  // namespace tavix::gateway
