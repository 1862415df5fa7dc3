// The dashboard's reply, written straight into its envelope: every stored
// server's view and when the page may expect new figures of it. A thousand
// servers make a reply of a megabyte, polled every few seconds, so no tree
// of it is built first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "model/records.h"

namespace tavix::gateway {

// One server's view (the members of model::ServerView, in its order) and
// when the page may expect new figures of it.
struct DashboardRow {
  // The stored record, held by the state the reply is made from.
  const model::Server* server = nullptr;
  bool hasSavedPassword = false;
  model::ServerStatus status;
  bool active = false;
  model::RouteView routeView;
  // Whether the page may expect new figures without asking: never for a
  // server that the background refresh leaves alone.
  bool autoRefresh = false;
  base::Time nextCheckAt;
};

struct DashboardReply {
  std::string_view appName;
  std::string_view version;
  // The newest published Tavix release; left out while unknown.
  std::string_view latestVersion;
  bool pinConfigured;
  const model::Preferences& preferences;
  // In the order shown.
  const std::vector<const DashboardRow*>& rows;
  int64_t activeLimit;
  int64_t activeCount;
  std::string_view launcherAddress;
};

// The whole reply body: the ok envelope around the dashboard's data, the
// same text the envelope of its tree would be.
std::string dashboardEnvelope(const DashboardReply& reply);

}  // namespace tavix::gateway
