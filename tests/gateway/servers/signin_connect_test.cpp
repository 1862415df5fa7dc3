// Connect and disconnect of stored servers against the fake remote
// instance: the session reply, reuse, the choice of password and the marks
// of a rejected one, the instance check, capacity and the log-outs.
#include <future>

#include "gateway/servers/sign_in.h"
#include "gateway/servers/signin_fixture.h"
#include "model/route.h"
#include "support/proxy_peers.h"

namespace tavix::gateway::testing {
namespace {

std::string hostOf(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}
// Keeps the query, so a ticket stays part of the path. The URL must have a slash after its host;
// without one, substr is handed npos and throws.
std::string pathOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

TEST_F(SignInTest, ConnectRegistersSessionWhoseEntryURLOpensTheRemoteUI) {
  const std::string id = addServer();
  auto r = connect(id);
  ASSERT_EQ(r.status, 200) << r.text;
  const Json& d = r.data();
  // A session is reached by host name: "s" plus the server's id, on the launcher's own port. The
  // raw requests below send this name in their Host header.
  const std::string host = "s" + id + ".tavix.localhost:" + std::to_string(app.port);
  EXPECT_EQ(hostOf(d["url"]), host);
  EXPECT_TRUE(base::startsWith(pathOf(d["url"]), "/.tavix/enter?ticket=")) << d["url"];
  EXPECT_EQ(d["tab_id"], id);
  EXPECT_EQ(d["name"], "srv");
  EXPECT_EQ(d["max_tabs"], 8);
  EXPECT_EQ(d["server"]["id"], id);
  EXPECT_EQ(d["client_state_reset_url"], "http://" + host + "/.tavix/reset-client-state");
  const std::string key = d["client_state_reset_key"];
  EXPECT_FALSE(key.empty());
  // npos means no character other than a decimal digit was found, so the key can be parsed as a
  // plain integer, as the seven-day test does.
  EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(d["route"]["effective_policy"]["mode"], "direct");
  EXPECT_EQ(logins(), 1);
  EXPECT_TRUE(active(id));

  // The one-time entry URL lets this browser in and leads to the admin UI,
  // which the session's reverse proxy fetches from the remote.
  RawClient browser(app.port);
  // The socket goes to the launcher's port and only the Host header names the session, so the test
  // does not depend on the host name being resolved.
  auto entered = browser.roundTrip("GET " + pathOf(d["url"]) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ASSERT_EQ(entered.status, 302) << entered.msg.body();
  EXPECT_EQ(entered.header("Location"), "/@admin");
  // A Cookie header carries only the name=value pair, so everything from the first semicolon of
  // Set-Cookie, its attributes, is cut off.
  const std::string cookie = entered.header("Set-Cookie").substr(0, entered.header("Set-Cookie").find(';'));
  auto page = browser.roundTrip("GET /@admin HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n");
  ASSERT_EQ(page.status, 200) << page.msg.body();
  EXPECT_NE(page.msg.body().find("Tavix"), std::string::npos);
  EXPECT_NE(page.msg.body().find("data-tavix-workspace-ready"), std::string::npos);
}

TEST_F(SignInTest, LiveSessionOnSameRouteAnswersWithoutBodyOrRemoteCall) {
  const std::string id = addServer();
  ASSERT_EQ(connect(id).status, 200);
  // Both counters are read after the first connect, so a probe or login made by the repeated
  // connect would show as a difference.
  const int probesBefore = probes();
  const int loginsBefore = logins();
  // The body is not valid JSON on purpose: a 200 proves that a live session is answered before the
  // body is parsed. Without a session, a bad body is refused, as the end of PasswordChoice shows.
  auto again = app.raw("POST", "/servers/" + id + "/connect", "{not json");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.data()["tab_id"], id);
  EXPECT_EQ(probes(), probesBefore);
  EXPECT_EQ(logins(), loginsBefore);
  // Each answer carries a fresh one-time entry URL.
  auto third = app.raw("POST", "/servers/" + id + "/connect", "");
  EXPECT_NE(third.data()["url"], again.data()["url"]);
}

TEST_F(SignInTest, RouteChangeLogsTheOldSessionOutAndSignsInAnew) {
  testsupport::MicroSocks socks("", "");
  ASSERT_TRUE(socks.ready());
  // "inherit" ties this server to the launcher's own route, so changing the preferences below
  // changes its effective policy while its record stays as it is.
  const std::string id = addServer({{"route", {{"mode", "inherit"}}}});
  auto first = connect(id);
  ASSERT_EQ(first.status, 200) << first.text;
  // The launcher's route moves to a SOCKS5 proxy behind the launcher's back
  // (no reset of inheriting sessions): the next connect notices the stale
  // fingerprint itself.
  model::Preferences prefs = app.store->snapshot().preferences;
  prefs.route.mode = "proxy";
  prefs.route.proxy.scheme = "socks5";
  prefs.route.proxy.host = "127.0.0.1";
  prefs.route.proxy.port = socks.port();
  ASSERT_TRUE(app.store->updatePreferences(prefs));
  auto second = connect(id);
  ASSERT_EQ(second.status, 200) << second.text;
  // One logout and two logins: the old session is ended on the remote as well, not merely replaced
  // in the launcher.
  EXPECT_EQ(logouts(), 1);
  EXPECT_EQ(logins(), 2);
  EXPECT_EQ(second.data()["route"]["effective_policy"]["mode"], "proxy");
  EXPECT_NE(second.data()["client_state_reset_key"], first.data()["client_state_reset_key"]);
  // The fingerprint is taken over the normalized policy, so the expected value has to pass through
  // the same normalization before hashing, or equal routes could compare as different.
  EXPECT_EQ(app.server->connections().activeFor(id)->routeFingerprint,
            model::RouteFingerprint(model::NormalizeRoutePolicy(prefs.route)));
}

TEST_F(SignInTest, PasswordChoice) {
  // The server member is laid over the defaults of addServer, which save the password "secret";
  // body is the connect request. An empty code marks a case that must succeed and skips the checks
  // of the error.
  struct Case {
    const char* name;
    Json server;
    Json body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing typed, nothing saved",
       {{"save_password", false}, {"password", ""}},
       Json::object(),
       400,
       "password_required",
       "this server needs a password"},
      {"typed password wins over saved", {{"password", "nope"}}, {{"password", "secret"}}, 200, "", ""},
      {"saved password used", Json::object(), Json::object(), 200, "", ""},
      {"typed password is sent as typed",
       Json::object(),
       {{"password", " secret "}},
       401,
       "login_rejected",
       "invalid username or password"},
  };
  // Each case gets a server of its own, so neither a session nor the mark of a rejected password
  // carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = addServer(c.server);
    auto r = connect(id, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.code.empty()) {
      EXPECT_EQ(r.code(), c.code);
      EXPECT_EQ(r.error(), c.message);
      EXPECT_FALSE(active(id));
    }
  }
  // The server is new and has no session, so this time the body is read. It is well-formed JSON,
  // but its unknown field is enough to be refused.
  EXPECT_EQ(app.raw("POST", "/servers/" + addServer() + "/connect", R"({"colour":"red"})").code(), "bad_json");
}

TEST_F(SignInTest, RejectedTypedPasswordIsRememberedUntilASignInSucceeds) {
  // With no password saved, the only thing the launcher can hold against this server later is the
  // mark left by the rejected typed one.
  const std::string id = addServer({{"save_password", false}, {"password", ""}});
  auto wrong = connect(id, {{"password", "wrong"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.code(), "login_rejected");
  EXPECT_EQ(wrong.error(), "invalid username or password");
  // Read after the rejected attempt, so the comparison below covers just the connect that brings
  // no password.
  const int loginsBefore = logins();
  auto none = connect(id);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.code(), "credential_rejected");
  EXPECT_EQ(none.error(), "the saved password was rejected: invalid username or password");
  EXPECT_EQ(logins(), loginsBefore);  // answered without asking the remote
  // The rejected password was typed, not saved, so the stored record keeps its background checks;
  // only the mark held with the connections is set.
  EXPECT_FALSE(suspended(id));
  // A typed password gets past the mark and is tried on the remote; its success then clears the
  // mark.
  ASSERT_EQ(connect(id, {{"password", "secret"}}).status, 200);
  EXPECT_TRUE(app.server->connections().authFailure(id).empty());
}

TEST_F(SignInTest, RejectedSavedPasswordSuspendsChecksUntilItWorksAgain) {
  // The fake accepts "secret", so this saved password is out of date. Its rejection leaves two
  // traces: a mark held with the connections, and a suspension flag in the stored record.
  const std::string id = addServer({{"password", "old-secret"}});
  auto rejected = connect(id);
  EXPECT_EQ(rejected.status, 401) << rejected.text;
  EXPECT_EQ(rejected.code(), "login_rejected");
  EXPECT_TRUE(suspended(id));
  // No password is typed, so the mark answers. The code changes from login_rejected to
  // credential_rejected, which tells a remembered rejection from a new one.
  EXPECT_EQ(connect(id).code(), "credential_rejected");

  // A typed password that works clears the mark, not the suspension.
  ASSERT_EQ(connect(id, {{"password", "secret"}}).status, 200);
  EXPECT_TRUE(suspended(id));
  // The session has to go first: while it lives, a connect is answered from it and the saved
  // password would not be tried.
  ASSERT_EQ(disconnect(id).status, 200);

  // Now the saved password is tried again; once the remote accepts it, the
  // suspension goes too.
  fake.configure({{"password", "old-secret"}});
  auto saved = connect(id);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_FALSE(suspended(id));
}

TEST_F(SignInTest, InstanceThatChangesDuringLoginIsLoggedOutAndRefused) {
  const std::string id = addServer();
  // Only the login reports "inst-2", so the instance seen by the probe before it no longer matches
  // once the sign-in is done.
  fake.configure({{"loginInstanceId", "inst-2"}});
  auto r = connect(id);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "connect_failed");
  EXPECT_EQ(r.error(), "登录期间远程 Tavix 实例已变更");
  // The login itself had succeeded, so refusing the connect must also close the session it opened
  // on the remote.
  EXPECT_EQ(logouts(), 1);
  EXPECT_FALSE(active(id));
}

TEST_F(SignInTest, SessionWithoutLifetimeLastsSevenDays) {
  const std::string id = addServer();
  // A link token the remote does not confirm: the launcher falls back to
  // the browser login, whose answer names no lifetime.
  fake.configure({{"overrides",
                   {{"POST /@admin/api/link/login",
                     {{"status", 200}, {"body", {{"data", {{"token", "t0"}, {"expires_in", 0}}}}}}}}}});
  auto r = connect(id);
  ASSERT_EQ(r.status, 200) << r.text;
  // The key is the session's expiry in Unix nanoseconds; dividing by 1,000,000,000 gives seconds,
  // which can be compared with the launcher's clock.
  const int64_t key = std::stoll(r.data()["client_state_reset_key"].get<std::string>());
  const int64_t ahead = key / 1000000000 - app.clock->now().unixSeconds();
  // Seven days are 604800 seconds. The lower bound of 604680 leaves two minutes for time between
  // the sign-in and this reading, while the upper bound allows no longer life.
  EXPECT_GE(ahead, 7 * 24 * 3600 - 120);
  EXPECT_LE(ahead, 7 * 24 * 3600);
}

TEST_F(SignInTest, NinthServerIsRefusedAndLeavesNoSession) {
  std::vector<std::string> ids;
  // Nine records may be stored; the limit of eight applies to sessions, so the adding succeeds and
  // only the ninth connect fails.
  for (int i = 0; i < 9; ++i) ids.push_back(addServer({{"name", "srv" + std::to_string(i)}}));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(connect(ids[i]).status, 200);
  const int logoutsBefore = logouts();
  auto ninth = connect(ids[8]);
  EXPECT_EQ(ninth.status, 409);
  EXPECT_EQ(ninth.code(), "session_capacity");
  EXPECT_EQ(ninth.error(), "at most eight server sessions can be active");
  // Exactly one more logout: the ninth sign-in had reached the remote and was undone there, and
  // none of the eight existing sessions was closed to make room.
  EXPECT_EQ(logouts(), logoutsBefore + 1);
  EXPECT_FALSE(active(ids[8]));
  EXPECT_EQ(app.server->connections().count(), 8);
  // A registered server's own slot stays usable.
  EXPECT_EQ(connect(ids[0]).status, 200);
}

TEST_F(SignInTest, ConcurrentConnectsSignInOnce) {
  const std::string id = addServer();
  // Holding the login for 300 ms keeps the first connect in flight while the second one starts.
  fake.configure({{"delays", {{"POST /@admin/api/link/login", 300}}}});
  auto a = std::async(std::launch::async, [&] { return connect(id, {{"password", "secret"}}); });
  // The HELD count shows that the first login has arrived at the fake and is waiting there.
  // Starting the second connect earlier could let it go first, with the wrong password.
  ASSERT_TRUE(eventually([&] { return fake.count("HELD POST /@admin/api/link/login") >= 1; }));
  // The second waits for the first sign-in, then finds and validates its
  // session: its typed password is never sent.
  auto b = std::async(std::launch::async, [&] { return connect(id, {{"password", "ignored"}}); });
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  // The fake does not accept "ignored", so a second login would have raised this count and been
  // rejected.
  EXPECT_EQ(logins(), 1);
}

TEST_F(SignInTest, DisconnectLogsOutAndKeepsTheRecordsMarks) {
  const std::string id = addServer();
  ASSERT_EQ(connect(id).status, 200);
  auto r = disconnect(id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["disconnected"], true);
  EXPECT_EQ(logouts(), 1);
  EXPECT_FALSE(active(id));
  // Without a session it still answers.
  EXPECT_EQ(disconnect(id).data()["disconnected"], true);
  // Still one: with no session left there is nothing to log out, so a repeated disconnect succeeds
  // without a remote call.
  EXPECT_EQ(logouts(), 1);
  EXPECT_EQ(app.call("POST", "/servers/" + id + "/connect/extra", Json::object()).status,
            200);  // further segments are ignored
}

TEST_F(SignInTest, EditDuringSignInLeavesNoSessionBehind) {
  const std::string id = addServer();
  // The login is held for 800 ms so that the edit lands after the sign-in has begun and before it
  // is answered.
  fake.configure({{"delays", {{"POST /@admin/api/link/login", 800}}}});
  auto pending = std::async(std::launch::async, [&] { return connect(id); });
  ASSERT_TRUE(eventually([&] { return fake.count("HELD POST /@admin/api/link/login") >= 1; }));
  // Typing a password resets everything live about the server.
  ASSERT_EQ(app.call("PUT", "/servers/" + id, {{"password", "secret"}}).status, 200);
  // Waits for the held sign-in to end; before that, the absence of a session would prove nothing.
  auto r = pending.get();
  EXPECT_EQ(r.status, 502) << r.text;
  EXPECT_EQ(r.code(), "connect_failed");
  EXPECT_EQ(r.error(), errServerChangedDuringSignIn.text);
  EXPECT_FALSE(active(id));
  // The login completed on the remote after the edit, so the launcher has to log it out again
  // instead of registering it.
  EXPECT_EQ(logouts(), 1);
}

TEST_F(SignInTest, DeleteDuringSignInLeavesNoSessionBehind) {
  const std::string id = addServer();
  fake.configure({{"delays", {{"POST /@admin/api/link/login", 800}}}});
  auto pending = std::async(std::launch::async, [&] { return connect(id); });
  ASSERT_TRUE(eventually([&] { return fake.count("HELD POST /@admin/api/link/login") >= 1; }));
  // The record goes away while its login is held, so the sign-in comes back to a server that no
  // longer exists.
  ASSERT_EQ(app.call("DELETE", "/servers/" + id).status, 200);
  auto r = pending.get();
  EXPECT_EQ(r.code(), "connect_failed") << r.text;
  EXPECT_FALSE(active(id));
  EXPECT_FALSE(app.store->server(id).has_value());
  // The late session is closed on the remote although the record it belonged to is gone.
  EXPECT_EQ(logouts(), 1);
}

}  // namespace
}  // namespace tavix::gateway::testing
