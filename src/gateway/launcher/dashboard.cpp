// The dashboard: every stored server with its live status, and the poll
// that drives the background refresh (there is no timer of its own).
#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "gateway/launcher/dashboard_reply.h"
#include "gateway/launcher/launcher_service.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// The route view of a server from one snapshot's preferences (the resolver
// would take a snapshot per server). The route's fingerprint is worked out
// only when a live session has one to compare.
model::RouteView routeViewIn(const model::Preferences& prefs, const model::Server& s,
                             const std::vector<std::string>& liveFingerprints) {
  model::RouteView view;
  view.policy = s.route;
  auto effective = model::ResolveServerRoute(prefs, s);
  if (!effective) return view;
  view.effectivePolicy = std::move(*effective);
  std::string fingerprint;
  for (const std::string& live : liveFingerprints) {
    if (base::isBlank(live)) continue;
    if (fingerprint.empty()) fingerprint = model::RouteFingerprint(view.effectivePolicy);
    if (live != fingerprint) view.reconnectRequired = true;
  }
  return view;
}

}  // namespace

asio::awaitable<std::string> LauncherService::dashboard() {
  ServerFleet& fleet = *parts_.servers;
  model::State state = parts_.store->Snapshot();
  std::map<std::string, model::ServerStatus> raw = fleet.statusSnapshot();
  const base::Time now = parts_.clock->now();

  // Saved-password lookups may read sealed files: the rows are built off the
  // network threads. Each row takes its record over from the snapshot.
  std::vector<DashboardRow> rows = co_await http::offload(*parts_.blocking, [&] {
    std::vector<bool> saved;
    if (parts_.credentials) {
      std::vector<std::string> ids;
      ids.reserve(state.servers.size());
      for (const auto& s : state.servers) ids.push_back(s.id);
      saved = parts_.credentials->HasSaved(ids);
    }
    std::vector<DashboardRow> out;
    out.reserve(state.servers.size());
    for (auto& s : state.servers) {
      DashboardRow row;
      row.view.hasSavedPassword = out.size() < saved.size() && saved[out.size()];
      std::optional<model::ServerStatus> entry;
      if (auto it = raw.find(s.id); it != raw.end()) entry = std::move(it->second);
      const auto cached = state.metricsCache.find(s.id);
      row.view.status = fleet.composeStatus(s.id, std::move(entry), &s,
                                            cached == state.metricsCache.end() ? nullptr : &cached->second);
      const ServerFleet::LiveSessions live = fleet.liveSessions(s.id);
      row.view.active = live.workspace;
      row.view.routeView = routeViewIn(state.preferences, s, live.routeFingerprints);
      row.autoRefresh = s.savePassword && s.backgroundMetrics && s.checkIntervalSeconds > 0 &&
                        !s.backgroundCheckSuspended && !live.authFailed;
      if (row.autoRefresh) {
        const base::Time& checked = row.view.status.checkedAt;
        row.nextCheckAt = checked.isZero() ? now : checked.add(std::chrono::seconds(s.checkIntervalSeconds));
        if (row.nextCheckAt < now) row.nextCheckAt = now;
      }
      row.view.server = std::move(s);
      out.push_back(std::move(row));
    }
    return out;
  });
  for (const auto& row : rows) fleet.maybeRefresh(row.view.server);

  // Favourites first, each group in the stored order.
  std::vector<const DashboardRow*> shown;
  shown.reserve(rows.size());
  for (const auto& row : rows)
    if (row.view.server.favorite) shown.push_back(&row);
  for (const auto& row : rows)
    if (!row.view.server.favorite) shown.push_back(&row);
  const std::string latest = parts_.latestVersion ? parts_.latestVersion() : std::string();
  const std::string address = parts_.listenerAddress ? parts_.listenerAddress() : std::string();
  co_return dashboardEnvelope({.appName = kDisplayName,
                               .version = kVersion,
                               .latestVersion = latest,
                               .pinConfigured = state.PinConfigured(),
                               .preferences = state.preferences,
                               .rows = shown,
                               .activeLimit = kActiveSessionLimit,
                               .activeCount = fleet.activeSessionCount(),
                               .launcherAddress = address});
}

}  // namespace tavix::gateway
