// The dashboard: every stored server with its live status, and the poll
// that drives the background refresh (there is no timer of its own).
#include <openssl/crypto.h>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "gateway/launcher/launcher_service.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// The route view of a server from one snapshot's preferences (the resolver
// would take a snapshot per server).
model::RouteView routeViewIn(const model::Preferences& prefs, const model::Server& s,
                             const std::vector<std::string>& liveFingerprints) {
  model::RouteView view;
  view.policy = s.route;
  auto effective = model::ResolveServerRoute(prefs, s);
  if (!effective) return view;
  view.effectivePolicy = *effective;
  const std::string fingerprint = model::RouteFingerprint(*effective);
  for (const auto& live : liveFingerprints) {
    if (!base::isBlank(live) && live != fingerprint) view.reconnectRequired = true;
  }
  return view;
}

struct DashboardRow {
  model::ServerView view;
  bool autoRefresh = false;
  base::Time nextCheckAt;
};

}  // namespace

asio::awaitable<base::OrderedJson> LauncherService::dashboard() {
  ServerFleet& fleet = *parts_.servers;
  const model::State state = parts_.store->Snapshot();
  const std::map<std::string, model::ServerStatus> raw = fleet.statusSnapshot();
  const base::Time now = parts_.clock->now();

  // Saved-password lookups read sealed files: the rows are built off the
  // network threads.
  std::vector<DashboardRow> rows = co_await http::offload(*parts_.blocking, [&] {
    std::vector<DashboardRow> out;
    out.reserve(state.servers.size());
    for (const auto& s : state.servers) {
      DashboardRow row;
      row.view.server = s;
      if (parts_.credentials) {
        auto saved = parts_.credentials->Get(s.id);
        row.view.hasSavedPassword = saved && saved->has_value();
        if (saved && saved->has_value()) OPENSSL_cleanse((*saved)->data(), (*saved)->size());
      }
      std::optional<model::ServerStatus> entry;
      if (auto it = raw.find(s.id); it != raw.end()) entry = it->second;
      const auto cached = state.metricsCache.find(s.id);
      row.view.status = fleet.composeStatus(s.id, std::move(entry), &s,
                                            cached == state.metricsCache.end() ? nullptr : &cached->second);
      const ServerFleet::LiveSessions live = fleet.liveSessions(s.id);
      row.view.active = live.workspace;
      row.view.routeView = routeViewIn(state.preferences, s, live.routeFingerprints);
      // When the page may expect new figures without asking: never for a
      // server that the background refresh leaves alone.
      row.autoRefresh = s.savePassword && s.backgroundMetrics && s.checkIntervalSeconds > 0 &&
                        !s.backgroundCheckSuspended && !live.authFailed;
      if (row.autoRefresh) {
        const base::Time& checked = row.view.status.checkedAt;
        row.nextCheckAt = checked.isZero() ? now : checked.add(std::chrono::seconds(s.checkIntervalSeconds));
        if (row.nextCheckAt < now) row.nextCheckAt = now;
      }
      out.push_back(std::move(row));
    }
    return out;
  });
  for (const auto& s : state.servers) fleet.maybeRefresh(s);

  std::stable_sort(rows.begin(), rows.end(), [](const DashboardRow& a, const DashboardRow& b) {
    return a.view.server.favorite && !b.view.server.favorite;
  });
  base::OrderedJson servers = base::OrderedJson::array();
  for (const auto& row : rows) {
    base::OrderedJson j = base::toJson(row.view);
    j["auto_refresh"] = row.autoRefresh;
    if (row.autoRefresh) j["next_check_at"] = row.nextCheckAt.rfc3339();
    servers.push_back(std::move(j));
  }

  base::OrderedJson data = base::OrderedJson::object();
  data["app_name"] = kDisplayName;
  data["version"] = kVersion;
  // "latest_version" joins here with the release monitor; it is left out
  // while no version is known.
  data["pin_configured"] = state.PinConfigured();
  data["preferences"] = base::toJson(state.preferences);
  data["servers"] = std::move(servers);
  data["active_limit"] = kActiveSessionLimit;
  data["active_count"] = fleet.activeSessionCount();
  data["launcher_address"] = parts_.listenerAddress ? parts_.listenerAddress() : std::string();
  co_return data;
}

}  // namespace tavix::gateway
