// The dashboard reply and the preferences with the launcher's own route,
// over real HTTP against the fake remote instance.
#include "gateway/servers/signin_fixture.h"
#include "model/route.h"
#include "support/proxy_peers.h"

namespace tavix::gateway::testing {
namespace {

// Adds the dashboard's requests to the sign-in fixture, which brings the launcher, its store and
// the helpers that add and connect servers.
class DashboardTest : public SignInTest {
 protected:
  ApiReply dashboard() { return app.call("GET", "/dashboard"); }
  // Starts from a complete body and lays extra over it: a key already there is replaced, as
  // auto_lock_minutes by 0, and a new one such as theme is added. A refusal can thus be traced to
  // the one thing a test changed.
  Json preferences(Json route, Json extra = Json::object()) {
    Json body = {{"auto_lock_minutes", 15}, {"start_minimized", false}, {"close_to_tray", true}, {"route", route}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body;
  }
  // Points at a proxy really listening on this machine, so that a later connect can go through it.
  Json socksRoute(const testsupport::MicroSocks& socks) {
    return {{"mode", "proxy"},
            {"proxy", {{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", socks.port()}, {"save_password", false}}}};
  }
};

TEST_F(DashboardTest, ListsFavouritesFirstWithLiveState) {
  const std::string a = addServer({{"name", "a"}});
  // The one server here that is told not to save a password, set against c, which keeps what
  // addServer gives it.
  const std::string b = addServer({{"name", "b"}, {"favorite", true}, {"save_password", false}, {"password", ""}});
  const std::string c = addServer({{"name", "c"}});
  const std::string d =
      addServer({{"name", "d"}, {"favorite", true}, {"check_interval_seconds", 30}, {"background_metrics", true}});
  // The one session opened in this test, hence active_count 1 below.
  ASSERT_EQ(connect(c).status, 200);

  auto r = dashboard();
  ASSERT_EQ(r.status, 200) << r.text;
  const Json& data = r.data();
  // The keys come in the dashboard's own order.
  size_t at = 0;
  for (const char* key : {"app_name", "version", "pin_configured", "preferences", "servers", "active_limit",
                          "active_count", "launcher_address"}) {
    // Searches the raw text, as a parsed object need not keep the order. Each search starts where
    // the last key was found, so a key that comes too early in the reply is not found and fails
    // the test.
    const size_t found = r.text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_FALSE(data.contains("latest_version"));
  EXPECT_EQ(data["app_name"], "Tavix 管理器");
  EXPECT_EQ(data["version"], "0.1.31");
  EXPECT_EQ(data["pin_configured"], true);
  EXPECT_EQ(data["active_limit"], 8);
  EXPECT_EQ(data["active_count"], 1);
  EXPECT_EQ(data["launcher_address"], app.server->address());
  EXPECT_EQ(data["preferences"]["auto_lock_minutes"], 15);

  std::vector<std::string> order;
  for (const auto& v : data["servers"]) order.push_back(v["id"]);
  // The favourites b and d come before a and c. Within both groups the order is that of creation,
  // which here is also that of the names.
  EXPECT_EQ(order, (std::vector<std::string>{b, d, a, c}));
  const Json& viewB = data["servers"][0];
  const Json& viewD = data["servers"][1];
  const Json& viewC = data["servers"][3];
  EXPECT_EQ(viewB["has_saved_password"], false);
  EXPECT_EQ(viewC["has_saved_password"], true);
  EXPECT_EQ(viewC["active"], true);
  EXPECT_EQ(viewB["active"], false);
  EXPECT_EQ(viewC["status"]["server_id"], c);
  EXPECT_EQ(viewC["status"]["version"], "1.2.3");  // remembered at sign-in
  EXPECT_EQ(viewC["effective_policy"]["mode"], "direct");
  EXPECT_EQ(viewC["reconnect_required"], false);
  // Whether the page can expect fresh figures without asking.
  EXPECT_EQ(viewB["auto_refresh"], false);
  EXPECT_FALSE(viewB.contains("next_check_at"));
  EXPECT_EQ(viewD["auto_refresh"], true);
  EXPECT_TRUE(viewD.contains("next_check_at"));
}

TEST_F(DashboardTest, SessionOnAnOutdatedRouteAsksForReconnect) {
  testsupport::MicroSocks socks("", "");
  ASSERT_TRUE(socks.ready());
  const std::string id = addServer({{"route", {{"mode", "inherit"}}}});
  ASSERT_EQ(connect(id).status, 200);
  // Writes the new route straight to the store. The preferences endpoint would reset the
  // inheriting session, as a later test shows, and there would be no session left on the old route
  // to report.
  model::Preferences prefs = app.store->snapshot().preferences;
  prefs.route.mode = "proxy";
  prefs.route.proxy.scheme = "socks5";
  prefs.route.proxy.host = "127.0.0.1";
  prefs.route.proxy.port = socks.port();
  ASSERT_TRUE(app.store->updatePreferences(prefs));
  auto view = dashboard().data()["servers"][0];
  EXPECT_EQ(view["reconnect_required"], true);
  // The policy is what the server itself is set to, still inherit; the effective policy is what
  // that resolves to after the change. The session was opened under the earlier one, hence the
  // request to reconnect.
  EXPECT_EQ(view["policy"]["mode"], "inherit");
  EXPECT_EQ(view["effective_policy"]["mode"], "proxy");
}

TEST_F(DashboardTest, SameLauncherRouteResetsNothing) {
  const std::string inherit = addServer({{"route", {{"mode", "inherit"}}}});
  ASSERT_EQ(connect(inherit).status, 200);
  // Changes the auto-lock interval while sending the route already in force. Saving must compare
  // routes, not just see that one was sent, or a change of interval would drop the sessions that
  // inherit it.
  auto r = app.call("PUT", "/preferences", preferences({{"mode", "direct"}}, {{"auto_lock_minutes", 30}}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.data()["auto_lock_minutes"], 30);
  EXPECT_EQ(r.data()["close_to_tray"], true);
  EXPECT_TRUE(active(inherit));
}

TEST_F(DashboardTest, NewLauncherRouteResetsOnlyWhatInheritsIt) {
  testsupport::MicroSocks socks("", "");
  ASSERT_TRUE(socks.ready());
  const std::string inherit = addServer({{"name", "inherit"}, {"route", {{"mode", "inherit"}}}});
  // No route is given here, so this server does not follow the launcher's and its session has to
  // survive the change.
  const std::string own = addServer({{"name", "own"}});
  ASSERT_EQ(connect(inherit).status, 200);
  ASSERT_EQ(connect(own).status, 200);
  auto r = app.call("PUT", "/preferences", preferences(socksRoute(socks)));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.data()["route"]["mode"], "proxy");
  EXPECT_FALSE(active(inherit));
  EXPECT_TRUE(active(own));
  // The logout at the remote may arrive after the reply, so it is waited for. One is the right
  // count because only the inheriting session was closed.
  EXPECT_TRUE(eventually([&] { return logouts() == 1; }));
  // The next connect goes through the new route.
  auto again = connect(inherit);
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.data()["route"]["effective_policy"]["mode"], "proxy");
}

TEST_F(DashboardTest, RefusedPreferencesChangeNothing) {
  // A copy taken before the first case, against which the state is compared after each refusal.
  const model::Preferences before = app.store->snapshot().preferences;
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string code;
    std::string message;
  };
  // Asks to save the proxy password but holds none. One case supplies it beside the route, another
  // leaves it out and is refused for that.
  Json savingProxy = {
      {"mode", "proxy"},
      {"proxy",
       {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 3128}, {"username", "u"}, {"save_password", true}}}};
  // 0 and 121 lie just outside the range of 1 to 120. The case with 121 also brings a valid proxy
  // password, which must not have been stored by the time the interval is refused. Cases without a
  // message check only status and code.
  const std::vector<Case> cases = {
      {"lock 0", preferences({{"mode", "direct"}}, {{"auto_lock_minutes", 0}}), 400, "preferences_failed",
       "auto-lock interval must be between 1 and 120 minutes"},
      {"lock 121 with a new proxy password",
       preferences(savingProxy, {{"auto_lock_minutes", 121}, {"proxy_password", "pw"}}), 400, "preferences_failed",
       "auto-lock interval must be between 1 and 120 minutes"},
      {"proxy without host", preferences({{"mode", "proxy"}, {"proxy", {{"scheme", "http"}, {"port", 3128}}}}), 400,
       "preferences_failed", ""},
      {"bastion", preferences({{"mode", "bastion"}}), 400, "preferences_failed", ""},
      {"saving a proxy password without one", preferences(savingProxy), 400, "proxy_config_failed",
       "proxy password is required when saving proxy credentials"},
      {"unknown key", preferences({{"mode", "direct"}}, {{"theme", "dark"}}), 400, "bad_json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app.call("PUT", "/preferences", c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message);
    }
    // Read anew for every case, so that a change that slipped through is reported under the case
    // that made it.
    const model::Preferences now = app.store->snapshot().preferences;
    EXPECT_EQ(now.autoLockMinutes, before.autoLockMinutes);
    EXPECT_EQ(now.route.mode, before.route.mode);
    // Secrets are kept apart from the preferences, so an unchanged snapshot alone would not show a
    // password left behind.
    EXPECT_FALSE(app.proxySecrets->saved("launcher").has_value());
  }
}

TEST_F(DashboardTest, LockedLauncherRefusesBoth) {
  EXPECT_EQ(app.call("GET", "/dashboard", nullptr, false).code(), "locked");
  // The body is a valid one, so the refusal is due to the lock and not to the content.
  EXPECT_EQ(app.call("PUT", "/preferences", preferences({{"mode", "direct"}}), false).code(), "locked");
}

}  // namespace
}  // namespace tavix::gateway::testing
