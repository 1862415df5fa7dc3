// The dashboard's reply is written straight out; its text is exactly the
// envelope of the tree the same data makes, whatever the records hold.
#include "gateway/launcher/dashboard_reply.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "http/api_reply.h"

namespace tavix::gateway::testing {
namespace {

// Builds the reference text through the generic JSON tree. The comparison is on text, so the keys
// have to be set here in the order in which the direct writer puts them out; a new reply field
// needs its line at the same place in both.
std::string treeEnvelope(const DashboardReply& r) {
  base::OrderedJson servers = base::OrderedJson::array();
  for (const DashboardRow* row : r.rows) {
    const model::ServerView view{*row->server, row->hasSavedPassword, row->status, row->active, row->routeView};
    base::OrderedJson j = base::toJson(view);
    j["auto_refresh"] = row->autoRefresh;
    // row() fills nextCheckAt even where autoRefresh is off, so a writer that put the time out
    // regardless would fail on the even rows.
    if (row->autoRefresh) j["next_check_at"] = row->nextCheckAt.rfc3339();
    servers.push_back(std::move(j));
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["app_name"] = r.appName;
  data["version"] = r.version;
  data["pin_configured"] = r.pinConfigured;
  data["preferences"] = base::toJson(r.preferences);
  data["servers"] = std::move(servers);
  data["active_limit"] = r.activeLimit;
  data["active_count"] = r.activeCount;
  data["launcher_address"] = r.launcherAddress;
  return http::okEnvelope(data);
}

// Varies the fields by remainders of i, so that a few rows mix many cases. Row 3, for example, is
// odd and divisible by three: non-ASCII name, a note, a proxy route, online, and NaN as disk
// figure. The row keeps a pointer to s, which must outlive it and stay where it is.
DashboardRow row(int i, model::Server& s) {
  DashboardRow r;
  r.server = &s;
  // 32 characters in all. Rows 10 and 11 repeat the ids of rows 0 and 1, which does not matter
  // when only text is compared.
  s.id = std::string(31, 'a') + std::to_string(i % 10);
  // The even names need escaping and hold a lone \xC3, which starts a two-byte UTF-8 sequence that
  // the following space breaks off. Both writers must treat the bad byte alike.
  s.name = i % 2 ? "服务器 " + std::to_string(i) : "name \"quoted\" \\ \n\t\x01 \xC3 broken";
  s.note = i % 3 ? "" : "a note";
  s.address = "https://host" + std::to_string(i) + ".example.com:19188";
  s.baseUrl = s.address;
  s.adminPath = "/@admin";
  s.entryQuery = i % 4 ? "" : "k=v&x=ü";
  s.username = "admin";
  s.savePassword = i % 2;
  s.backgroundMetrics = true;
  s.favorite = i % 5 == 0;
  s.checkIntervalSeconds = 30 * i;
  s.tlsOrigin = i % 2 ? "https://host.example.com:19188" : "";
  s.tlsFingerprint = i % 2 ? std::string(64, 'A') : "";
  s.remoteVersion = "1.2." + std::to_string(i);
  s.route.mode = i % 3 ? "direct" : "proxy";
  if (i % 3 == 0) s.route.proxy = {"socks5", "proxy.lan", 1080, "user", true, i};
  // From row 1 on this time has a part below the second while updatedAt has none, so both forms of
  // a timestamp get compared.
  s.createdAt = base::Time::fromUnix(1714557600 + i, i * 1000);
  s.updatedAt = base::Time::fromUnix(1714557600 + i);
  r.hasSavedPassword = i % 2;
  model::ServerStatus& st = r.status;
  st.serverId = s.id;
  st.state = i % 2 ? "online" : "unknown";
  st.message = i % 2 ? "" : "正在检测连接状态";
  st.checkedAt = i % 2 ? base::Time::fromUnix(1714557700, 5) : base::Time();
  st.latencyMs = i;
  st.pingError = i % 3 ? "" : "dial: refused";
  if (i % 2) {
    st.cpuPercent = 12.5 * i;
    // Binary fractions test the number format: for row 3 the product is 0.30000000000000004, not
    // 0.3.
    st.memoryPercent = 0.1 * i;
    // JSON has no number for NaN, and 1e21 is large enough to bring in the choice between plain
    // digits and an exponent.
    st.diskPercent = i == 3 ? std::numeric_limits<double>::quiet_NaN() : 1e21;
  }
  st.metricsCached = i % 4 == 1;
  st.authenticated = i % 2;
  st.refreshing = i % 6 == 0;
  r.active = i % 7 == 0;
  r.routeView.policy = s.route;
  r.routeView.effectivePolicy = model::DefaultRoutePolicy();
  r.routeView.reconnectRequired = i % 7 == 0;
  r.autoRefresh = i % 2;
  r.nextCheckAt = base::Time::fromUnix(1714557900 + i, 250000000);
  return r;
}

TEST(DashboardReply, IsTheTextOfItsTree) {
  // Sized in full before the rows take pointers into it, since growing the vector could move the
  // servers.
  std::vector<model::Server> servers(12);
  std::vector<DashboardRow> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(row(i, servers[i]));
  std::vector<const DashboardRow*> shown;
  // Taken in a second loop because push_back on rows may move the earlier rows while it grows.
  for (const auto& r : rows) shown.push_back(&r);
  model::Preferences prefs = model::DefaultPreferences();
  prefs.route.mode = "proxy";
  prefs.route.proxy = {"http", "p", 8080, "", false, 0};

  const DashboardReply reply{.appName = "Tavix 管理器",
                             .version = "0.1.31",
                             .pinConfigured = true,
                             .preferences = prefs,
                             .rows = shown,
                             .activeLimit = 8,
                             .activeCount = 3,
                             .launcherAddress = "127.0.0.1:19788"};
  EXPECT_EQ(dashboardEnvelope(reply), treeEnvelope(reply));

  const std::vector<const DashboardRow*> none;
  // With no rows the server list has no elements, which tests the brackets and commas of the
  // direct writer at their edge.
  const DashboardReply empty{.appName = "",
                             .version = "",
                             .pinConfigured = false,
                             .preferences = model::Preferences{},
                             .rows = none,
                             .activeLimit = 0,
                             .activeCount = 0,
                             .launcherAddress = ""};
  EXPECT_EQ(dashboardEnvelope(empty), treeEnvelope(empty));
}

}  // namespace
}  // namespace tavix::gateway::testing
