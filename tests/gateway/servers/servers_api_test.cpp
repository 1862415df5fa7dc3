// The servers API over real HTTP: editor rules, create, update, delete,
// order, clone source, saved password and management URL, against the fake
// remote instance.
#include <gtest/gtest.h>

#include "gateway/servers/servers_fixture.h"
#include "support/fake_tavix.h"

namespace tavix::gateway::testing {
namespace {

using base::Json;

// Repeats s as a unit, so n counts copies and not bytes: repeat("名", 65) is 65 characters but 195
// bytes of UTF-8. That lets the limit tests tell a character count from a byte count.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// gtest builds a new fixture for each test, so each one starts with empty stores, its own launcher
// and its own fake remote, and no test depends on what another one stored.
class ServersApi : public ::testing::Test {
 protected:
  // An explicit http address: saving it needs no network at all.
  static constexpr const char* kOffline = "http://127.0.0.1:9";

  // Uses EXPECT because gtest's fatal assertions need a function returning void. A refused create
  // therefore prints the reply text and the calling test goes on.
  Json createOk(Json body) {
    auto r = app.call("POST", "/servers", body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.data();
  }
  std::string fakeAddress() { return "127.0.0.1:" + std::to_string(fake.port()); }

  ServersLauncher app;
  testsupport::FakeTavix fake;
};

// Each row is posted on its own and must be answered with 400 and its code. The two checks after
// the loop cover the whole table at once: one stored record or one password write from any row
// fails the test.
TEST_F(ServersApi, BadEditorInputIsRefusedAndNothingIsStored) {
  struct Case {
    Json body;
    std::string code;
    std::string message;
  };
  // The numbers sit just past a limit: 65 characters against 64, 1025 against 1024, 3601 against
  // 3600, and "/" plus 512 letters, which makes 513. U+3000 is the ideographic space, so that name
  // is blank only if trimming knows more than ASCII spaces. An unknown field or a string where a
  // number belongs gives bad_json; a well-formed body that breaks an editor rule gives
  // invalid_server.
  const std::vector<Case> cases = {
      {{{"name", repeat("名", 65)}, {"address", kOffline}},
       "invalid_server",
       "server name must be 64 characters or fewer"},
      {{{"name", " \u3000 "}, {"address", kOffline}}, "invalid_server", "server name is required"},
      {{{"name", "n"}, {"address", kOffline}, {"note", repeat("x", 1025)}},
       "invalid_server",
       "server note must be 1024 characters or fewer"},
      {{{"name", "n"}, {"address", kOffline}, {"check_interval_seconds", 5}},
       "invalid_server",
       "check interval must be 0 or between 10 and 3600 seconds"},
      {{{"name", "n"}, {"address", kOffline}, {"check_interval_seconds", 3601}},
       "invalid_server",
       "check interval must be 0 or between 10 and 3600 seconds"},
      {{{"name", "n"}, {"address", kOffline}, {"tavix_id", "abc"}},
       "invalid_server",
       "fill either a server address or an Tavix ID, not both"},
      {{{"name", "n"}}, "invalid_server", "a server address or Tavix ID is required"},
      {{{"name", "n"}, {"address", "https://127.0.0.1:9"}, {"tls_origin", "https://127.0.0.1:9"}},
       "invalid_server",
       "TLS origin and fingerprint must be provided together"},
      {{{"name", "n"}, {"tavix_id", "abc"}, {"tls_origin", "https://a.b"}, {"tls_fingerprint", repeat("A", 64)}},
       "invalid_server",
       "Tavix ID targets cannot store a TLS trust identity"},
      {{{"name", "n"}, {"tavix_id", "-bad"}},
       "invalid_server",
       "Tavix ID 必须为 3-32 位小写英文字母、数字或连字符，且不能以连字符开头或结尾"},
      {{{"name", "n"}, {"address", kOffline}, {"admin_path", "//x"}}, "invalid_server", "管理入口必须是单一 URL 路径"},
      {{{"name", "n"}, {"address", kOffline}, {"admin_path", "%2e%2e"}}, "invalid_server", "管理入口不能包含上级路径"},
      {{{"name", "n"}, {"address", kOffline}, {"admin_path", "?"}}, "invalid_server", "管理入口必须是单一 URL 路径"},
      {{{"name", "n"}, {"address", kOffline}, {"admin_path", "#"}}, "invalid_server", "管理入口必须是单一 URL 路径"},
      {{{"name", "n"}, {"address", kOffline}, {"admin_path", "/" + repeat("a", 512)}},
       "invalid_server",
       "管理入口不能超过 512 个字符"},
      {{{"name", "n"}, {"address", "http://127.0.0.1:9/@admin?a=b%20c&d e"}}, "invalid_server", ""},
      {{{"name", "n"}, {"address", "http://127.0.0.1:0"}}, "invalid_server", "server port is invalid"},
      {{{"name", "n"}, {"address", "http://127.0.0.1:65536"}}, "invalid_server", "server port is invalid"},
      {{{"name", "n"}, {"address", "http://user:pw@127.0.0.1:9"}},
       "invalid_server",
       "server address cannot contain a username or password"},
      {{{"name", "n"}, {"address", kOffline}, {"colour", "red"}},
       "bad_json",
       "invalid request body: json: unknown field \"colour\""},
      {{{"name", "n"}, {"address", kOffline}, {"check_interval_seconds", "30"}}, "bad_json", ""},
  };
  for (const auto& c : cases) {
    // Prints the body with a failure, since otherwise the rows could not be told apart.
    SCOPED_TRACE(c.body.dump());
    auto r = app.call("POST", "/servers", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), c.code);
    // An empty message in the table means the wording is not pinned; the check below still demands
    // some error text.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(app.store->snapshot().servers.empty());
  // The counter goes up before the wrapper decides whether to fail, so 0 means that no password
  // write was even attempted.
  EXPECT_EQ(app.credentials->sets, 0);
}

TEST_F(ServersApi, LimitsAtTheirEdgesAreAccepted) {
  // The name is 192 bytes and the note 3072 bytes in UTF-8, so this create passes only if the
  // limits count characters.
  auto a = createOk({{"name", repeat("名", 64)},
                     {"address", kOffline},
                     {"note", repeat("注", 1024)},
                     {"check_interval_seconds", 10},
                     {"save_password", true},
                     {"password", "pw"}});
  EXPECT_EQ(a["check_interval_seconds"], 10);
  // Holds because both conditions are met: a check interval above 0 and a saved password. The two
  // creates below each take one of them away.
  EXPECT_EQ(a["background_metrics"], true);
  auto b = createOk({{"name", "b"}, {"address", kOffline}, {"check_interval_seconds", 3600}});
  // Without a saved password there are no background figures to read.
  EXPECT_EQ(b["background_metrics"], false);
  auto c = createOk({{"name", "c"},
                     {"address", kOffline},
                     {"check_interval_seconds", 0},
                     {"save_password", true},
                     {"password", "pw"}});
  // An interval of 0 is accepted although it lies below 10, and it turns the background figures
  // off even with a saved password.
  EXPECT_EQ(c["background_metrics"], false);
}

// A record without what the background refresh that a save starts may
// learn meanwhile (the remote's version and instance id, and the time of
// that write).
Json withoutLearned(Json record) {
  // Erasing a key that is absent does nothing, so records that have not learned anything yet pass
  // through as well. The parameter is a copy, which leaves the caller's record whole.
  for (const char* key : {"remote_version", "instance_id", "updated_at"}) record.erase(key);
  return record;
}

TEST_F(ServersApi, CreateStoresTheRecordWithDefaultsAndItsPassword) {
  // Stops here with the fake's log when the remote did not start, because each later check would
  // fail for a misleading reason.
  ASSERT_TRUE(fake.ready()) << fake.log();
  auto r =
      app.call("POST", "/servers",
               Json{{"name", "  生产  "}, {"address", fakeAddress()}, {"save_password", true}, {"password", " pw "}});
  ASSERT_EQ(r.status, 200) << r.text;
  const Json s = r.data();
  const std::string id = s["id"];
  // The tests for unknown servers build their ids with the same length, such as 32 times 'e'.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(s["name"], "生产");
  EXPECT_EQ(s["base_url"], "http://" + fakeAddress());
  EXPECT_EQ(s["admin_path"], "/@admin");
  EXPECT_EQ(s["username"], "admin");
  EXPECT_EQ(s["check_interval_seconds"], 30);
  EXPECT_EQ(s["background_metrics"], true);
  EXPECT_EQ(s["route"]["mode"], "direct");
  // The key is missing altogether, not present with an empty string.
  EXPECT_FALSE(s.contains("tls_fingerprint"));
  // Both sides go through withoutLearned because the background refresh can write the record
  // between the reply and this read.
  EXPECT_EQ(withoutLearned(app.stored(id)), withoutLearned(s));
  // The password is kept as typed.
  EXPECT_EQ(app.credentials->saved(id), " pw ");

  auto pw = app.call("GET", "/servers/" + id + "/password");
  EXPECT_EQ(pw.status, 200);
  EXPECT_EQ(pw.data()["password"], " pw ");

  auto clone = app.call("GET", "/servers/" + id + "/clone-source");
  ASSERT_EQ(clone.status, 200);
  EXPECT_EQ(withoutLearned(clone.data()["server"]), withoutLearned(s));
  EXPECT_EQ(clone.data()["password"], " pw ");
  // With no proxy password saved the field is still present, as an empty string.
  EXPECT_EQ(clone.data()["proxy_password"], "");

  auto url = app.call("POST", "/servers/" + id + "/management-url");
  EXPECT_EQ(url.status, 200);
  // The URL is the base URL followed by the admin path; the user name and password are not part of
  // it.
  EXPECT_EQ(url.data()["url"], "http://" + fakeAddress() + "/@admin");
}

TEST_F(ServersApi, CreateWithSavingButNoPasswordLeavesNoSavedPassword) {
  auto s = createOk({{"name", "n"}, {"address", kOffline}, {"save_password", true}});
  // The flag records the wish to save and stays true although nothing was saved. Code that needs
  // the password has to look in the credential store and not trust the flag.
  EXPECT_EQ(s["save_password"], true);
  EXPECT_EQ(app.credentials->saved(s["id"].get<std::string>()), std::nullopt);
  auto pw = app.call("GET", "/servers/" + s["id"].get<std::string>() + "/password");
  // This 404 differs from that of a missing server by its code: password_not_saved here,
  // server_not_found once the record is gone.
  EXPECT_EQ(pw.status, 404);
  EXPECT_EQ(pw.code(), "password_not_saved");
  EXPECT_EQ(pw.error(), "no password is saved for this server");
}

TEST_F(ServersApi, EntryQueryReachesTheManagementURL) {
  auto s = createOk({{"name", "n"}, {"address", "http://127.0.0.1:9/panel/?k=v"}});
  EXPECT_EQ(s["admin_path"], "/panel");
  EXPECT_EQ(s["entry_query"], "k=v");
  auto url = app.call("POST", "/servers/" + s["id"].get<std::string>() + "/management-url");
  EXPECT_EQ(url.data()["url"], "http://127.0.0.1:9/panel?k=v");
}

TEST_F(ServersApi, QuickEditsNeitherVerifyNorAskForAPassword) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  // Saving a password was switched on without one: the record has none.
  // No background checks: only what the edits themselves do is counted.
  auto s =
      createOk({{"name", "n"}, {"address", fakeAddress()}, {"save_password", true}, {"background_metrics", false}});
  const std::string id = s["id"];
  // Taken after the create, which may itself have asked the remote. Later checks compare with this
  // number, so only requests caused by the edits count.
  const int probes = fake.count("GET /@admin/api/session");

  auto fav = app.call("PUT", "/servers/" + id, Json{{"favorite", true}, {"address_hidden", true}, {"name", "m"}});
  ASSERT_EQ(fav.status, 200) << fav.text;
  EXPECT_EQ(fav.data()["favorite"], true);
  EXPECT_EQ(fav.data()["address_hidden"], true);
  EXPECT_EQ(fav.data()["name"], "m");
  EXPECT_EQ(fake.count("GET /@admin/api/session"), probes);

  // Signing in as someone else needs a password, and nothing is touched.
  const Json before = app.stored(id);
  // The create above may already have used the credential store, so the refused edit is measured
  // against this count and not against 0.
  const int sets = app.credentials->sets;
  auto user = app.call("PUT", "/servers/" + id, Json{{"username", "root"}});
  EXPECT_EQ(user.status, 400);
  EXPECT_EQ(user.code(), "password_required");
  EXPECT_EQ(user.error(), "a password is required when saving credentials");
  // Compares the full record, updated_at included, so the refused edit must not have rewritten it.
  EXPECT_EQ(app.stored(id), before);
  EXPECT_EQ(app.credentials->sets, sets);

  // A user name change with a typed password saves it under the new name
  // without verifying the address again.
  auto typed = app.call("PUT", "/servers/" + id, Json{{"username", "root"}, {"password", "pw2"}});
  ASSERT_EQ(typed.status, 200) << typed.text;
  EXPECT_EQ(app.credentials->saved(id), "pw2");
  EXPECT_EQ(fake.count("GET /@admin/api/session"), probes);
}

TEST_F(ServersApi, SwitchingSavingOnWithoutAPasswordIsRefusedBeforeAnySecretIsTouched) {
  // Created with saving off, unlike the record in the quick edit test, so here the switch itself
  // is what calls for a password.
  auto s = createOk({{"name", "n"}, {"address", kOffline}});
  const std::string id = s["id"];
  const Json before = app.stored(id);
  auto r = app.call("PUT", "/servers/" + id, Json{{"save_password", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "password_required");
  EXPECT_EQ(app.stored(id), before);
  EXPECT_EQ(app.credentials->sets, 0);
}

// Changes the user name without typing a password, as the quick edit test does, but here one is
// saved. The saved password is carried over, so the request succeeds instead of ending in
// password_required.
TEST_F(ServersApi, UpdateKeepsOrDropsTheSavedPassword) {
  auto s = createOk({{"name", "n"}, {"address", kOffline}, {"save_password", true}, {"password", "first"}});
  const std::string id = s["id"];
  // Kept (under the new user name) when nothing is typed.
  auto kept = app.call("PUT", "/servers/" + id, Json{{"username", "ops"}});
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_EQ(app.credentials->saved(id), "first");
  // Deleted when saving is switched off.
  auto off = app.call("PUT", "/servers/" + id, Json{{"save_password", false}});
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(app.credentials->saved(id), std::nullopt);
  // The background figures need the saved password, so they go off with it although the request
  // did not mention them.
  EXPECT_EQ(off.data()["background_metrics"], false);
}

TEST_F(ServersApi, AnAddressChangeDropsThePinButLetterCaseAndSlashDoNot) {
  // 32 copies of two hex digits give a fingerprint of 64 characters.
  const std::string fp = repeat("AB", 32);
  // Stored directly: a pinned https record (saving it would ask the remote).
  model::Server rec;
  rec.name = "p";
  rec.address = "https://Example.test:8443";
  rec.baseUrl = "https://Example.test:8443";
  rec.adminPath = "/@admin";
  rec.username = "admin";
  // The origin is in lower case while the address above keeps its capital E, so the comparison has
  // to ignore the case of the host.
  rec.tlsOrigin = "https://example.test:8443";
  rec.tlsFingerprint = fp;
  rec.route = model::DefaultRoutePolicy();
  auto created = app.store->createServer(rec);
  ASSERT_TRUE(created) << created.error().message();

  // Calls buildServer directly with the stored record and an edit, which leaves out the HTTP layer
  // and any contact with the remote. The lambda is run on the spot to fill in the input.
  auto same = buildServer(&*created, [] {
    ServerInput in;
    in.address = "HTTPS://example.TEST:8443/";
    return in;
  }());
  ASSERT_TRUE(same) << same.error().message();
  // Scheme and host differ in case and a slash was added, yet the target is the same, so the pin
  // stays.
  EXPECT_EQ(same->record.tlsFingerprint, fp);

  // Only the port moves, from 8443 to 9443, and that already counts as another target. The input
  // brings a matching origin and the old fingerprint along, and the built record must still come
  // back with both empty.
  auto moved = buildServer(&*created, [&] {
    ServerInput in;
    in.address = "https://example.test:9443";
    in.tlsOrigin = "https://example.test:9443";
    in.tlsFingerprint = fp;
    return in;
  }());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->record.tlsFingerprint, "");
  EXPECT_EQ(moved->record.tlsOrigin, "");
}

TEST_F(ServersApi, DeleteRemovesTheRecordAndItsSecrets) {
  auto s =
      createOk({{"name", "n"},
                {"address", kOffline},
                {"save_password", true},
                {"password", "pw"},
                {"route", {{"mode", "proxy"}, {"proxy", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 9}}}}},
                {"proxy_password", "proxy-pw"},
                {"proxy_save_password", true}});
  const std::string id = s["id"];
  EXPECT_EQ(app.proxySecrets->saved(id), "proxy-pw");
  // The first saved proxy password gets revision 1; replacing it in a later update moves the
  // number to 2.
  EXPECT_EQ(s["route"]["proxy"]["secret_revision"], 1);
  auto clone = app.call("GET", "/servers/" + id + "/clone-source");
  EXPECT_EQ(clone.data()["proxy_password"], "proxy-pw");

  auto r = app.call("DELETE", "/servers/" + id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), Json({{"deleted", true}}));
  EXPECT_TRUE(app.stored(id).is_null());
  EXPECT_EQ(app.credentials->saved(id), std::nullopt);
  // The proxy password lives in a store of its own, so deleting the login password would not
  // remove it.
  EXPECT_EQ(app.proxySecrets->saved(id), std::nullopt);
  EXPECT_EQ(app.call("GET", "/servers/" + id + "/password").code(), "server_not_found");
}

TEST_F(ServersApi, OrderAndActionRouting) {
  const std::string a = createOk({{"name", "a"}, {"address", kOffline}})["id"];
  const std::string b = createOk({{"name", "b"}, {"address", kOffline}})["id"];

  // A valid order names each stored server exactly once, here both of them in reverse.
  auto ok = app.call("PUT", "/servers/order", Json{{"server_ids", {b, a}}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.data(), Json({{"ordered", true}}));
  auto snap = app.store->snapshot();
  ASSERT_EQ(snap.servers.size(), 2u);
  EXPECT_EQ(snap.servers[0].id, b);

  // Three ways to break that rule with a and b stored: one server left out, one listed twice in
  // place of the other, and an unknown id added to a complete list.
  for (const Json& ids :
       {Json{{"server_ids", {a}}}, Json{{"server_ids", {a, a}}}, Json{{"server_ids", {a, b, std::string(32, 'f')}}}}) {
    auto bad = app.call("PUT", "/servers/order", ids);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.code(), "invalid_server_order");
    EXPECT_EQ(bad.error(), "server order is invalid");
  }
  // A body with the wrong key is refused as bad_json, before its ids are judged as an order.
  EXPECT_EQ(app.call("PUT", "/servers/order", Json{{"ids", {a, b}}}).code(), "bad_json");

  struct Route {
    std::string method, path, code, message;
  };
  // Two kinds of 404 are kept apart. An id that names no server gives server_not_found; an empty
  // id, or a stored server with a missing action, an unknown action or the wrong method, gives
  // not_found. "order" has its meaning only with PUT: with GET it is looked up as an id, and that
  // lookup fails before the missing action matters.
  const std::vector<Route> routes = {
      {"GET", "/servers/order", "server_not_found", "server not found"},
      {"POST", "/servers/" + std::string(32, 'e') + "/connect", "server_not_found", "server not found"},
      {"GET", "/servers//", "not_found", "server endpoint not found"},
      {"GET", "/servers/" + a, "not_found", "server endpoint not found"},
      {"POST", "/servers/" + a + "/password", "not_found", "server endpoint not found"},
      {"GET", "/servers/" + a + "/unknown", "not_found", "server endpoint not found"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto got = app.call(r.method, r.path);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.code(), r.code);
    EXPECT_EQ(got.error(), r.message);
  }
  // Segments after the action are ignored.
  EXPECT_EQ(app.call("GET", "/servers/" + a + "/clone-source/extra").status, 200);
  // Everything is behind the lock.
  auto locked = app.call("GET", "/servers/" + a + "/clone-source", Json(), false);
  // The server exists and the action is valid, so 401 can come only from the missing session
  // cookie.
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.code(), "locked");
  EXPECT_EQ(app.call("POST", "/servers", Json{{"name", "x"}, {"address", kOffline}}, false).status, 401);
}

// Checks the two comparisons without a launcher. The typed address text and the name affect
// neither of them, a user name changes the runtime settings but not the connection, and the route
// mode changes the connection.
TEST_F(ServersApi, ConnectionAndRuntimeChangeTests) {
  model::Server a = defaultServer();
  a.baseUrl = "https://h:1";
  a.adminPath = "/@admin";
  model::Server b = a;
  b.address = "other text";
  b.name = "renamed";
  EXPECT_FALSE(serverConnectionSettingsChanged(a, b));
  EXPECT_FALSE(serverRuntimeSettingsChanged(a, b));
  b.username = "root";
  EXPECT_FALSE(serverConnectionSettingsChanged(a, b));
  EXPECT_TRUE(serverRuntimeSettingsChanged(a, b));
  // Starts again from a, so the user name changed above cannot influence the route checks.
  b = a;
  b.route.proxy.savePassword = true;  // the save flag is not part of the route fingerprint
  EXPECT_FALSE(serverConnectionSettingsChanged(a, b));
  b.route.mode = "proxy";
  EXPECT_TRUE(serverConnectionSettingsChanged(a, b));
}

}  // namespace
}  // namespace tavix::gateway::testing
