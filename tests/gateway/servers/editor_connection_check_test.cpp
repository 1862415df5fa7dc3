// The editor's connection test over real HTTP against the fake remote
// instance (plain and TLS) and real proxies: what it reports, what it
// borrows from the stored server, and the ticket that the following save
// presents.
#include "gateway/servers/editor_connection_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gateway/servers/servers_fixture.h"
#include "support/fake_tavix.h"
#include "support/heap_growth.h"
#include "support/proxy_peers.h"
#include "support/test_pki.h"

namespace tavix::gateway::testing {
namespace {

using base::Json;

// The route as a form sends it. The save flag is on, but the password itself travels outside the
// route, in proxy_password.
Json proxyRoute(uint16_t port, const std::string& user) {
  return {{"mode", "proxy"},
          {"proxy",
           {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", port}, {"username", user}, {"save_password", true}}}};
}

// Each test gets its own launcher and its own fake instance, so the request counts start at zero.
class ConnectionTest : public ::testing::Test {
 protected:
  std::string address() { return "127.0.0.1:" + std::to_string(fake.port()); }

  ServersLauncher app;
  testsupport::FakeTavix fake;
};

TEST_F(ConnectionTest, ReportsWhatItFoundAndKeepsNothing) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  auto r = app.call("POST", "/servers/test", Json{{"address", address()}, {"password", "secret"}});
  ASSERT_EQ(r.status, 200) << r.text;
  const Json d = r.data();
  EXPECT_EQ(d["connected"], true);
  EXPECT_EQ(d["address"], "http://" + address() + "/@admin");
  EXPECT_EQ(d["base_url"], "http://" + address());
  EXPECT_EQ(d["admin_path"], "/@admin");
  EXPECT_EQ(d["version"], "1.2.3");
  EXPECT_EQ(d["instance_id"], "inst-1");
  EXPECT_GE(d["latency_ms"].get<int64_t>(), 0);
  // Plain HTTP has no certificate, so there is nothing to trust and no ticket for a later save.
  EXPECT_EQ(d["tls_fingerprint"], "");
  EXPECT_EQ(d["tls_trust_ticket"], "");
  // Signed out at once; nothing stored.
  EXPECT_EQ(fake.count("POST /@admin/api/link/login"), 1);
  // Exactly one logout for the one login, so a test leaves no session behind on the remote.
  EXPECT_EQ(fake.count("POST /@admin/api/link/logout"), 1);
  EXPECT_TRUE(app.store->snapshot().servers.empty());
}

TEST_F(ConnectionTest, RefusalsAndBadInput) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  // The reply keeps the remote's own 401 and joins the launcher's sentence with the remote's text.
  auto wrong = app.call("POST", "/servers/test", Json{{"address", address()}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.code(), "login_rejected");
  EXPECT_EQ(wrong.error(), "账户或密码不正确。 invalid username or password");

  // An empty message means that only the status and the code are checked, for errors whose wording
  // is not fixed here.
  struct Case {
    Json body;
    int status;
    std::string code, message;
  };
  // Input errors give 400 and an instance that cannot be reached gives 502. An address and a Tavix
  // ID exclude each other, yet one of them is required. The last row has a field the endpoint does
  // not know, which makes the whole body bad_json instead of being ignored.
  const std::vector<Case> cases = {
      {{{"address", address()}}, 400, "password_required", "请输入连接密码，或为已保存的 Tavix 使用已保存密码。"},
      {{{"address", address()}, {"tavix_id", "abc"}, {"password", "p"}},
       400,
       "invalid_address",
       "fill either a Tavix address or a Tavix ID, not both"},
      {{{"password", "p"}}, 400, "invalid_address", "a Tavix address or Tavix ID is required"},
      {{{"address", "http://127.0.0.1:0"}, {"password", "p"}}, 400, "invalid_address", "server port is invalid"},
      {{{"address", address()}, {"admin_path", "/a/../b"}, {"password", "p"}},
       400,
       "invalid_address",
       "管理入口不能包含上级路径"},
      {{{"address", "http://127.0.0.1:9"}, {"password", "p"}}, 502, "probe_failed", ""},
      {{{"address", address()}, {"password", "p"}, {"server", "x"}}, 400, "bad_json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = app.call("POST", "/servers/test", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST_F(ConnectionTest, BorrowsTheSavedPasswordOnlyForTheStoredTarget) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  // Stores a server with its password, so the tests below can leave the password out and see when
  // the saved one is used.
  auto created = app.call("POST", "/servers",
                          Json{{"name", "n"}, {"address", address()}, {"save_password", true}, {"password", "secret"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.data()["id"];

  // The scheme in capitals and a trailing slash still describe the stored target, so the saved
  // password applies.
  auto same = app.call("POST", "/servers/test", Json{{"server_id", id}, {"address", "HTTP://" + address() + "/"}});
  EXPECT_EQ(same.status, 200) << same.text;
  // A different user, a different admin path or an unknown server id each make it another target.
  // The saved password is then withheld and the caller is asked for one, so it cannot be sent
  // somewhere it was not saved for.
  for (const Json& changed : {Json{{"server_id", id}, {"address", address()}, {"username", "root"}},
                              Json{{"server_id", id}, {"address", address()}, {"admin_path", "/other"}},
                              Json{{"server_id", std::string(32, 'f')}, {"address", address()}}}) {
    SCOPED_TRACE(changed.dump());
    auto r = app.call("POST", "/servers/test", changed);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), "password_required");
  }
  // A test's 401 does not mark the saved password as rejected.
  auto wrong = app.call("POST", "/servers/test", Json{{"server_id", id}, {"address", address()}, {"password", "x"}});
  EXPECT_EQ(wrong.status, 401);
  // An empty string means that no failure is recorded. The typed password was wrong, which says
  // nothing about the saved one.
  EXPECT_EQ(app.server->connections().authFailure(id), "");
}

// A self-signed instance on TLS.
class ConnectionTestTls : public ::testing::Test {
 protected:
  ConnectionTestTls() {
    testsupport::CertProfile p;
    p.commonName = "tavix-test";
    p.ipAddresses = {"127.0.0.1"};
    identity = testsupport::selfSigned(p);
    fake = std::make_unique<testsupport::FakeTavix>(testsupport::FakeTavix::Options{
        testsupport::toPem(identity.chain.front().get()), testsupport::toPem(identity.key.get()), "", ""});
    // Computed from the public key and not from the whole certificate. The launcher must report
    // the same value for the comparisons below to hold.
    fingerprint = testsupport::spkiSha256(identity.key.get());
  }
  std::string hostPort() { return "127.0.0.1:" + std::to_string(fake->port()); }

  // The identity, the fake and the fingerprint are filled in by the constructor body, in that
  // order, because the latter two are derived from the identity.
  ServersLauncher app;
  testsupport::Identity identity;
  std::unique_ptr<testsupport::FakeTavix> fake;
  std::string fingerprint;
};

TEST_F(ConnectionTestTls, TestThenSaveWithTheTicket) {
  ASSERT_TRUE(fake->ready()) << fake->log();
  // Typed with http:// against a TLS port: the retry on https asks about its
  // certificate.
  const Json test = {{"address", "http://" + hostPort()}, {"password", "secret"}};
  auto asked = app.call("POST", "/servers/test", test);
  ASSERT_EQ(asked.status, 409) << asked.text;
  EXPECT_EQ(asked.code(), "tls_certificate_unknown");
  EXPECT_EQ(asked.body["detail"]["fingerprint"], fingerprint);

  Json confirmed = test;
  // Sending back the fingerprint from the 409 is how the user's consent is expressed. The same
  // request then goes through.
  confirmed["observed_fingerprint"] = fingerprint;
  auto r = app.call("POST", "/servers/test", confirmed);
  ASSERT_EQ(r.status, 200) << r.text;
  const Json d = r.data();
  EXPECT_EQ(d["address"], "https://" + hostPort() + "/@admin");
  EXPECT_EQ(d["base_url"], "https://" + hostPort());
  EXPECT_EQ(d["tls_fingerprint"], fingerprint);
  // The ticket lets the save trust this certificate without asking the user again.
  ASSERT_EQ(d["tls_trust_ticket"].get<std::string>().size(), 48u);

  const Json save = {{"name", "t"},
                     {"address", d["address"]},
                     {"tls_origin", d["tls_origin"]},
                     {"tls_fingerprint", d["tls_fingerprint"]},
                     {"tls_trust_ticket", d["tls_trust_ticket"]}};
  // No observed_fingerprint is sent here, so the ticket alone must carry the trust.
  auto saved = app.call("POST", "/servers", save);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.data()["tls_fingerprint"], fingerprint);
  EXPECT_EQ(saved.data()["base_url"], "https://" + hostPort());
  // The ticket was for one save.
  auto again = app.call("POST", "/servers", save);
  // The identical body is asked about the certificate again, which shows that the first save used
  // up the ticket.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "tls_certificate_unknown");
}

TEST_F(ConnectionTestTls, TestThenSaveThroughAProxyThatSavesItsPassword) {
  ASSERT_TRUE(fake->ready()) << fake->log();
  testsupport::TinyProxy proxy("u", "pp");
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const Json route = proxyRoute(proxy.port(), "u");
  // The fingerprint is sent along from the start, so this test skips the 409 round and gets its
  // ticket in one call.
  auto r = app.call("POST", "/servers/test",
                    Json{{"address", "https://" + hostPort()},
                         {"password", "secret"},
                         {"route", route},
                         {"proxy_password", "pp"},
                         {"proxy_save_password", true},
                         {"observed_fingerprint", fingerprint}});
  ASSERT_EQ(r.status, 200) << r.text;
  const Json d = r.data();
  // The save raises the proxy secret's revision; the ticket still fits.
  auto saved = app.call("POST", "/servers",
                        Json{{"name", "p"},
                             {"address", d["address"]},
                             {"tls_origin", d["tls_origin"]},
                             {"tls_fingerprint", d["tls_fingerprint"]},
                             {"tls_trust_ticket", d["tls_trust_ticket"]},
                             {"route", route},
                             {"proxy_password", "pp"},
                             {"proxy_save_password", true}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string id = saved.data()["id"];
  // The first stored proxy password gets revision 1. The ticket was issued before that revision
  // existed, so it must not depend on it.
  EXPECT_EQ(saved.data()["route"]["proxy"]["secret_revision"], 1);
  EXPECT_EQ(app.proxySecrets->saved(id), "pp");

  // Testing the stored server again borrows its route with the saved proxy
  // password, also when the form sends the same proxy in other letters...
  auto borrowed =
      app.call("POST", "/servers/test", Json{{"server_id", id}, {"address", d["address"]}, {"password", "secret"}});
  EXPECT_EQ(borrowed.status, 200) << borrowed.text;
  // Starts from the route as the server returned it and changes only the case of the scheme, which
  // must still count as the same proxy.
  Json sameProxy = saved.data()["route"];
  sameProxy["proxy"]["host"] = "127.0.0.1";
  sameProxy["proxy"]["scheme"] = "HTTP";
  auto sameTyped =
      app.call("POST", "/servers/test",
               Json{{"server_id", id}, {"address", d["address"]}, {"password", "secret"}, {"route", sameProxy}});
  EXPECT_EQ(sameTyped.status, 200) << sameTyped.text;
  // ...but never sends it to another one.
  testsupport::TinyProxy other("u", "pp");
  ASSERT_TRUE(other.ready()) << other.log();
  // The other proxy takes the same user and password but listens on another port. No proxy
  // password is typed, so the launcher has none it may send, and the probe fails.
  auto elsewhere = app.call("POST", "/servers/test",
                            Json{{"server_id", id},
                                 {"address", d["address"]},
                                 {"password", "secret"},
                                 {"route", proxyRoute(other.port(), "u")}});
  EXPECT_EQ(elsewhere.status, 502) << elsewhere.text;
  EXPECT_EQ(elsewhere.code(), "probe_failed");
  // The same request with the password typed succeeds. This shows that the 502 above came from the
  // withheld password and not from a broken proxy.
  auto typed = app.call("POST", "/servers/test",
                        Json{{"server_id", id},
                             {"address", d["address"]},
                             {"password", "secret"},
                             {"route", proxyRoute(other.port(), "u")},
                             {"proxy_password", "pp"}});
  EXPECT_EQ(typed.status, 200) << typed.text;
}

// The body the editor sends when a stored server's proxy keeps its saved
// password: the route as the page holds it (never a revision), no typed
// proxy password and the save flag on.
Json editorBody(const std::string& id, const std::string& address, uint16_t proxyPort) {
  // The empty proxy_password together with the save flag means "keep what is saved". It is not a
  // request to use an empty password.
  return Json{{"server_id", id},      {"address", address},         {"admin_path", "/@admin"},
              {"username", "admin"},  {"password", "secret"},       {"route", proxyRoute(proxyPort, "u")},
              {"proxy_password", ""}, {"proxy_save_password", true}};
}

// The test and the save must agree on when a saved proxy password may be used. If they differed, a
// connection could pass the test and fail after saving, or the other way round.
TEST_F(ConnectionTest, UsesTheSavedProxyPasswordWhereASaveOfTheEditWould) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  testsupport::TinyProxy proxy("u", "pp");
  // Accepts the same credentials as the first proxy, so a 502 through it can only mean that the
  // password was not sent.
  testsupport::TinyProxy other("u", "pp");
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  ASSERT_TRUE(other.ready()) << other.log();
  auto created = app.call("POST", "/servers",
                          Json{{"name", "p"},
                               {"address", address()},
                               {"route", proxyRoute(proxy.port(), "u")},
                               {"proxy_password", "pp"},
                               {"proxy_save_password", true}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.data()["id"];
  ASSERT_EQ(created.data()["route"]["proxy"]["secret_revision"], 1);

  // Each case starts from the editor's full body and changes one thing. The name is printed when a
  // check fails.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    int status;
  };
  // The successful cases also save, so they change the stored server for the cases after them. The
  // second one moves it to localhost, for example. None of them changes the proxy or its password,
  // so the later rows still compare against the same saved proxy.
  const std::vector<Case> cases = {
      {"the editor's own body", [](Json&) {}, 200},
      {"the target changes, the proxy stays",
       [&](Json& b) { b["address"] = "localhost:" + std::to_string(fake.port()); }, 200},
      {"no save flag in the body: the route's flag decides", [](Json& b) { b.erase("proxy_save_password"); }, 200},
      {"the save flag is off", [](Json& b) { b["proxy_save_password"] = false; }, 502},
      {"another proxy", [&](Json& b) { b["route"] = proxyRoute(other.port(), "u"); }, 502},
      {"another proxy user", [&](Json& b) { b["route"] = proxyRoute(proxy.port(), "v"); }, 502},
      {"another stored server", [](Json& b) { b["server_id"] = std::string(32, 'f'); }, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one edit does not carry over into the next.
    Json body = editorBody(id, address(), proxy.port());
    c.edit(body);
    auto tested = app.call("POST", "/servers/test", body);
    EXPECT_EQ(tested.status, c.status) << tested.text;
    if (c.status != 200) {
      EXPECT_EQ(tested.code(), "probe_failed");
    }

    // Where the test used the saved password, the save of the same edit
    // keeps it too, under the same revision.
    if (c.status != 200) continue;
    // Turns the test body into a save body: the login password is dropped, the id moves into the
    // path and a name is added. The proxy fields stay as the case left them.
    body.erase("password");
    body.erase("server_id");
    body["name"] = "p";
    auto saved = app.call("PUT", "/servers/" + id, body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    // The revision stays at 1 because the password was kept and not stored anew.
    EXPECT_EQ(saved.data()["route"]["proxy"]["secret_revision"], 1);
    EXPECT_EQ(app.proxySecrets->saved(id), "pp");
  }
}

TEST(ConnectionTestRules, SameTargetAndProxyTarget) {
  model::Server stored;
  stored.username = "admin";
  stored.baseUrl = "https://Host:1/";
  stored.adminPath = "/@admin";
  model::Server candidate = stored;
  // Blanks around the user, the case of the host and trailing slashes do not make a different
  // target.
  candidate.username = " admin ";
  candidate.baseUrl = "https://host:1";
  candidate.adminPath = "/@admin/";
  EXPECT_TRUE(sameConnectionTestTarget(stored, candidate));
  // An entry query on one side only is a real difference, so the saved password would not be lent.
  candidate.entryQuery = "k=v";
  EXPECT_FALSE(sameConnectionTestTarget(stored, candidate));
  candidate.entryQuery.clear();
  // Now the candidate has a Tavix ID and the stored server has none, although the rest of the
  // target agrees again.
  candidate.tavixId = "abc";
  EXPECT_FALSE(sameConnectionTestTarget(stored, candidate));
  // The IDs are compared without case or surrounding blanks, so " ABC " matches abc.
  stored.tavixId = " ABC ";
  EXPECT_TRUE(sameConnectionTestTarget(stored, candidate));

  model::ProxyConfig a{"HTTP", "Proxy.Local", 3128, "u", true, 4};
  // The save flag and the secret revision differ here and are not compared. Only the place the
  // password would go to matters: scheme, host, port and user.
  model::ProxyConfig b{"http", "proxy.local", 3128, "u", false, 0};
  EXPECT_TRUE(sameProxyTarget(a, b));
  // One different port is enough to make it another proxy.
  b.port = 3129;
  EXPECT_FALSE(sameProxyTarget(a, b));
}

// A remote that answers with megabytes of "[" is an undecodable answer,
// every time, and costs the launcher about the answer's size, not the
// gigabytes its levels would take.
TEST_F(ConnectionTest, DeeplyNestedAnswersAreRefusedInBoundedMemory) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  // Eight million opening brackets, none of them closed. A parser that builds a value for each
  // level would need far more memory than the text itself.
  fake.configure({{"overrides",
                   {{"GET /@admin/api/session",
                     {{"status", 200}, {"contentType", "application/json"}, {"body", std::string(8000000, '[')}}}}}});
  // Repeated so that a refusal which only works the first time, or memory that piles up between
  // calls, would show.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ApiReply r;
    // Only the call runs inside the measurement. The reply is kept outside it so that it can be
    // checked afterwards.
    const size_t growth = testsupport::peakHeapGrowth([&] {
      r = app.call("POST", "/servers/test", Json{{"address", address()}, {"password", "secret"}});
    });
    EXPECT_NE(r.status, 200) << r.text;
    EXPECT_NE(r.error().find("JSON nested deeper than 256 levels"), std::string::npos) << r.text;
    // The limit is 64 MiB, or 67108864 bytes, about eight times the answer. That leaves room for
    // some copies of the text but not for a value per level.
    EXPECT_LT(growth, size_t{64} << 20) << "attempt " << attempt;
  }
  // The session answer is read before signing in, so a refused one means that the password is
  // never sent.
  EXPECT_EQ(fake.count("POST /@admin/api/link/login"), 0);
}

}  // namespace
}  // namespace tavix::gateway::testing
