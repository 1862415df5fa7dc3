// The remote API client against the fake instance: probe, both sign-in
// modes and the fall-back between them, logout, overview, tickets, the
// answer envelope and error mapping, and the entry bootstrap.
#include "linkclient/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_harness.h"

namespace tavix::linkclient {
namespace {

using namespace testharness;
using nlohmann::json;
using testsupport::FakeTavix;

// One fake instance serves the whole suite, while the harness and its event loop are new for each
// test. State kept by the fake therefore has to be cleared between tests.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeTavix(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // The reset keeps overrides and recorded requests of one test out of the next; the checks on
  // exact request counts need this.
  void SetUp() override {
    ASSERT_TRUE(fake_->ready()) << fake_->log();
    fake_->reset();
  }

  FakeTavix& fake() { return *fake_; }
  // Each call makes a new client, which starts in bearer mode with an empty cookie jar.
  std::shared_ptr<Client> client(Client::Options o = {}) { return newClient(fake_->baseUrl(), std::move(o)); }

  // The defaults are credentials the fake accepts, so a test passes only what it wants to be
  // different.
  base::Result<LoginResult> login(Client& c, std::string user = "admin", std::string pw = "secret") {
    return h.run(c.login(std::move(user), std::move(pw)));
  }

  // The key is the method and path, as in "GET /@admin/api/session". The answer stays in force
  // until the same key is set again or the fake is reset, unless it carries a "times" count.
  static void override(const std::string& key, json answer) {
    fake_->configure({{"overrides", {{key, std::move(answer)}}}});
  }

  Harness h;
  static FakeTavix* fake_;
};
FakeTavix* ClientTest::fake_ = nullptr;

TEST_F(ClientTest, ProbeChecksProductAndTakesTheHealthVersion) {
  struct Case {
    std::string product;
    int healthStatus;
    std::string healthVersion;
    std::string wantVersion;  // empty: failure expected
  };
  // The product is compared without outer blanks and letter case, so "TAVIX " passes and "Tavix
  // Pro" does not. A version from a successful health answer wins, trimmed; with status 404 or an
  // empty text the session's 1.2.3 is used.
  const std::vector<Case> cases = {
      {"TAVIX ", 200, "  2.0.1 ", "2.0.1"},
      {"Tavix", 404, "2.0.1", "1.2.3"},
      {"Tavix", 200, "", "1.2.3"},
      {"Tavix Pro", 200, "", ""},
      {"", 200, "", ""},
  };
  for (const auto& c : cases) {
    fake().configure({{"product", c.product}, {"healthStatus", c.healthStatus}, {"healthVersion", c.healthVersion}});
    auto cl = client();
    auto r = h.run(cl->probe());
    if (c.wantVersion.empty()) {
      EXPECT_EQ(errText(r.session), "目标地址不是 Tavix") << c.product;
    } else {
      ASSERT_TRUE(r.session) << r.session.error().message();
      EXPECT_EQ(r.session->Version, c.wantVersion) << c.product;
      EXPECT_EQ(r.session->InstanceID, "inst-1");
      EXPECT_GT(r.latency.count(), 0);
    }
  }
  // The fake records requests over the whole loop, so back() is the last probe. A probe runs
  // before login and sends no Authorization.
  const auto seen = fake().requests("GET /@admin/api/session");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value("User-Agent"), "TavixRemoteLogin/0.1.31");
  EXPECT_EQ(seen.back().value("Accept"), "application/json");
  EXPECT_EQ(seen.back().value("Authorization"), "");
  // The health page lies outside the admin path and is asked for as plain text, not JSON.
  const auto health = fake().requests("GET /@tavix/healthz");
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back().value("Accept"), "text/plain");
}

TEST_F(ClientTest, BearerLoginSendsTheTokenAndDecodesWithAndWithoutEnvelope) {
  auto c = client();
  // Blanks around the user name must not make the login fail.
  auto r = login(*c, " admin ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Token.empty());
  EXPECT_EQ(r->ExpiresIn, 3600);
  EXPECT_TRUE(c->usesBearerAuth());
  const auto loginReq = fake().requests("POST /@admin/api/link/login");
  ASSERT_EQ(loginReq.size(), 1u);
  EXPECT_EQ(loginReq[0].value("Content-Type"), "application/json");
  // When the link token works, the cookie login is not tried at all.
  EXPECT_EQ(fake().count("POST /@admin/api/login"), 0);

  // The same overview must decode whether it is wrapped in a "data" object or sent bare.
  for (bool envelope : {true, false}) {
    fake().configure({{"envelope", envelope}});
    auto ov = h.run(c->overview(r->Token));
    ASSERT_TRUE(ov) << ov.error().message();
    EXPECT_EQ(ov->System.Hostname, "fake-host");
    EXPECT_EQ(ov->Metrics.CPU.Percent, 12.5);
    EXPECT_FALSE(ov->Metrics.Memory.Percent.has_value());  // null stays absent
    EXPECT_EQ(ov->DiskSummary.UsagePercent, 0.0);          // 0 stays present
  }
  EXPECT_EQ(fake().requests("GET /@admin/api/system/overview").back().value("Authorization"), "Bearer " + r->Token);
  EXPECT_TRUE(h.run(c->validate(r->Token)));
  auto ticket = h.run(c->terminalWSTicket(r->Token));
  ASSERT_TRUE(ticket) << ticket.error().message();
  EXPECT_EQ(ticket->size(), 24u);

  EXPECT_TRUE(h.run(c->logout(r->Token)));
  // The old token is tried again after logout, which shows that the instance dropped it and not
  // just the client.
  auto after = h.run(c->validate(r->Token));
  ASSERT_FALSE(after);
  ASSERT_TRUE(asAPIError(after.error()));
  EXPECT_TRUE(asAPIError(after.error())->unauthorized());
}

TEST_F(ClientTest, WrongPasswordAndEmptyPassword) {
  auto c = client();
  auto r = login(*c, "admin", "nope");
  ASSERT_FALSE(r);
  // Points into r's error, so r has to outlive it.
  const APIError* api = asAPIError(r.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(r.error().message(), "invalid username or password");
  // An empty password gets its own message, not the one for a wrong password.
  EXPECT_EQ(errText(login(*c, "admin", "")), "password is required");
}

TEST_F(ClientTest, RefusedLinkTokenFallsBackToTheCookieSession) {
  // The link login itself still hands out a token; it is the check of that token which gets 401
  // and sends the client on to the cookie login.
  override("GET /@admin/api/link/session", {{"status", 401}, {"body", {{"error", "links disabled"}}}});
  // With version and instance id blank in the login answer, the values checked below can only come
  // from the session answer.
  fake().configure({{"loginVersion", ""}, {"loginInstanceId", ""}, {"version", "3.1.4"}});
  auto c = client();
  auto r = login(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(c->usesBearerAuth());
  EXPECT_EQ(r->Version, "3.1.4");  // filled from the session answer
  EXPECT_EQ(r->InstanceID, "inst-1");

  // The token is still passed in, but in cookie mode the client ignores it and sends the session
  // cookie instead.
  ASSERT_TRUE(h.run(c->overview(r->Token)));
  ASSERT_TRUE(h.run(c->terminalWSTicket(r->Token)));
  for (const char* key : {"GET /@admin/api/system/overview", "POST /@admin/api/terminal/ws-ticket"}) {
    const auto seen = fake().requests(key).back();
    EXPECT_EQ(seen.value("Authorization"), "") << key;
    EXPECT_NE(seen.value("Cookie").find("tavix_session="), std::string::npos) << key;
  }
  EXPECT_TRUE(h.run(c->validate(r->Token)));

  // Proxied requests get the jar's cookies behind their own, in cookie mode.
  http::fields headers;
  headers.set(http::field::cookie, "page=1");
  c->applySessionCookies(*parseHttpUrl(fake().baseUrl() + "/@admin/x"), headers);
  // The session value differs from run to run, so only the start is compared: the page's own
  // cookie first, then the jar's.
  EXPECT_EQ(std::string(headers[http::field::cookie]).rfind("page=1; tavix_session=", 0), 0u);

  // Only the cookie logout fails: still success, and back to bearer mode.
  override("POST /@admin/api/logout", {{"status", 500}, {"body", "boom"}});
  EXPECT_TRUE(h.run(c->logout(r->Token)));
  EXPECT_TRUE(c->usesBearerAuth());
  // Logging out in cookie mode ends the link session as well, because the first login step had
  // already created a token.
  EXPECT_EQ(fake().count("POST /@admin/api/link/logout"), 1);
  // After logout the jar has nothing left to add, so a request without cookies stays without the
  // header.
  http::fields none;
  c->applySessionCookies(*parseHttpUrl(fake().baseUrl() + "/@admin/x"), none);
  EXPECT_EQ(none.count(http::field::cookie), 0u);
}

TEST_F(ClientTest, FailedCookieCheckLogsBothSessionsOut) {
  // Status 200 with logged_in false counts as a refusal, like a 401, and leads to the cookie
  // login.
  override("GET /@admin/api/link/session", {{"status", 200}, {"body", {{"data", {{"logged_in", false}}}}}});
  // The cookie session then says it is not logged in either, which leaves no mode to fall back to.
  override("GET /@admin/api/session", {{"body", {{"data", {{"product", "Tavix"}, {"logged_in", false}}}}}});
  auto c = client();
  auto r = login(*c);
  EXPECT_EQ(errText(r), "remote cookie session is not logged in");
  // A failed login puts the client back in bearer mode, so the next attempt starts from the
  // beginning.
  EXPECT_TRUE(c->usesBearerAuth());
  EXPECT_EQ(fake().count("POST /@admin/api/logout"), 1);
  // The link token the caller never got is not left valid on the instance.
  const auto linkLogout = fake().requests("POST /@admin/api/link/logout");
  ASSERT_EQ(linkLogout.size(), 1u);
  EXPECT_EQ(linkLogout[0].value("Authorization").rfind("Bearer ", 0), 0u);
}

TEST_F(ClientTest, BearerCheckFailingOtherwiseIsReported) {
  // A 503 says nothing about whether link tokens are accepted, so it must end the login instead of
  // starting the cookie login.
  override("GET /@admin/api/link/session", {{"status", 503}, {"body", "maintenance"}});
  auto c = client();
  auto r = login(*c);
  EXPECT_EQ(errText(r), "validate remote login: maintenance");
  EXPECT_EQ(fake().count("POST /@admin/api/login"), 0);
  // The token had been issued before the check failed, so it is logged out again.
  EXPECT_EQ(fake().count("POST /@admin/api/link/logout"), 1);
}

TEST_F(ClientTest, LoginWithoutTokenFails) {
  // A token made of blanks counts as missing.
  override("POST /@admin/api/link/login", {{"body", {{"data", {{"token", "  "}}}}}});
  auto c = client();
  EXPECT_EQ(errText(login(*c)), "remote login succeeded without a token");
}

TEST_F(ClientTest, ErrorAnswersAndEnvelopeRules) {
  auto c = client();
  // Two blanks, 238 x's, then characters of three bytes each. The expected message is the x's
  // alone: the blanks are trimmed, and the shortened text must not end in part of a character.
  const std::string longText = "  " + std::string(238, 'x') + "\xE4\xBD\xA0\xE5\xA5\xBD" + " tail";
  struct Case {
    json answer;
    int status;  // 0: no APIError expected
    std::string message;
    bool plain = false;
  };
  // "error" wins over "detail", and a blank "msg" is passed over for "message". An empty body
  // gives a text made from the status. The last two rows are 200 answers that cannot be decoded:
  // the call fails, but not with an APIError, as the server reported no error.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", {{"error", " denied "}, {"detail", "d"}}}}, 401, "denied"},
      {{{"status", 403}, {"body", {{"msg", " "}, {"message", "m"}}}}, 403, "m"},
      {{{"status", 500}, {"body", longText}, {"contentType", "text/plain"}}, 500, std::string(238, 'x')},
      {{{"status", 502}, {"body", ""}}, 502, "remote API returned HTTP 502"},
      {{{"status", 400}, {"body", "Client sent an HTTP request to an HTTPS server.\n"}},
       400,
       "Client sent an HTTP request to an HTTPS server.",
       true},
      {{{"status", 200}, {"body", "<html>hi</html>"}, {"contentType", "text/html"}}, 0, ""},
      {{{"status", 200}, {"body", {{"data", {{"ticket", 5}}}}}}, 0, ""},
  };
  for (const auto& cs : cases) {
    // Setting the same key again replaces the row before, so one client can go through the whole
    // table.
    override("POST /@admin/api/terminal/ws-ticket", cs.answer);
    auto r = h.run(c->terminalWSTicket(""));
    ASSERT_FALSE(r) << cs.answer.dump();
    const APIError* api = asAPIError(r.error());
    if (cs.status == 0) {
      EXPECT_EQ(api, nullptr);
      continue;
    }
    ASSERT_NE(api, nullptr) << cs.answer.dump();
    EXPECT_EQ(api->StatusCode, cs.status);
    EXPECT_EQ(r.error().message(), cs.message);
    EXPECT_EQ(api->PlainHTTPToHTTPS, cs.plain);
  }
  override("POST /@admin/api/terminal/ws-ticket", {{"body", "<html>hi</html>"}});
  // rfind with position 0 is a test for the beginning of the text. What follows comes from the
  // JSON library and is left open.
  EXPECT_EQ(errText(h.run(c->terminalWSTicket(""))).rfind("decode remote response: ", 0), 0u);
  override("POST /@admin/api/terminal/ws-ticket", {{"body", {{"data", {{"ticket", 5}}}}}});
  // Here the answer is valid JSON and only the ticket has the wrong type, so the message names the
  // data and not the response.
  EXPECT_EQ(errText(h.run(c->terminalWSTicket(""))).rfind("decode remote data: ", 0), 0u);
  override("POST /@admin/api/terminal/ws-ticket", {{"body", {{"data", {{"ticket", " "}}}}}});
  // A blank ticket has the right type and decodes, so it needs a check of its own.
  EXPECT_EQ(errText(h.run(c->terminalWSTicket(""))), "remote terminal ticket response is empty");
}

TEST_F(ClientTest, AdminJSONDecodesArraysAndObjectsWithoutData) {
  auto c = client();
  base::Json target;
  // An array has no "data" member to unwrap, so the target gets the whole body; the object below
  // without that member is treated the same way.
  override("GET /@admin/api/list", {{"body", json::array({1, 2})}});
  ASSERT_TRUE(h.run(c->adminJSON("GET", "/api/list", "", std::nullopt, &target)));
  EXPECT_EQ(target, json::array({1, 2}));
  override("GET /@admin/api/list", {{"body", {{"items", 3}}}});
  ASSERT_TRUE(h.run(c->adminJSON("GET", "/api/list", "", std::nullopt, &target)));
  EXPECT_EQ(target, json({{"items", 3}}));

  // Bodies are sent with sorted keys.
  auto r = login(*c);
  ASSERT_TRUE(r);
  // The keys are given as b, a. The fake echoes the body it received as text, which makes the
  // order on the wire visible.
  ASSERT_TRUE(h.run(c->adminJSON("POST", "/api/echo", r->Token, json{{"b", 1}, {"a", 2}}, &target)));
  EXPECT_EQ(target["body"], R"({"a":2,"b":1})");
}

TEST_F(ClientTest, AnswerSizeLimit) {
  auto c = client();
  // 8 shifted left by 20 is 8388608 bytes. A body of exactly this size is accepted, and one byte
  // more is refused.
  const size_t limit = size_t{8} << 20;
  override("GET /@admin/api/session", {{"size", limit}});
  auto ok = h.run(c->probe());
  EXPECT_TRUE(ok.session) << errText(ok.session);
  override("GET /@admin/api/session", {{"size", limit + 1}});
  auto big = h.run(c->probe());
  EXPECT_EQ(errText(big.session), "remote response is too large");
  // The connection that still held unread bytes is not kept.
  c.reset();
  // The fake counts connections on its own time, so the number is polled until it falls to 0.
  EXPECT_TRUE(eventually([&] { return fake().stats()["connections"]["open"] == 0; }));
}

TEST_F(ClientTest, TerminalURLParameters) {
  auto c = client();
  const std::string base = "ws://127.0.0.1:" + std::to_string(fake().port()) + "/@admin/api/terminal/ws?";
  // Without a session id the offset is left out although 5 was given, and so are the sizes of 0.
  // The blank in the ticket becomes a plus sign.
  EXPECT_EQ(*c->terminalWebSocketURL("t k", "", 5, 0, 0), base + "ticket=t+k");
  // With a session id the offset is sent even when it is 0, while cols at 0 is still left out.
  // Parameters come in alphabetical order.
  EXPECT_EQ(*c->terminalWebSocketURL("t", "s1", 0, 0, 24), base + "offset=0&rows=24&sid=s1&ticket=t");
  EXPECT_EQ(*c->terminalWebSocketURL("t", "s1", 42, 80, 24), base + "cols=80&offset=42&rows=24&sid=s1&ticket=t");
}

TEST_F(ClientTest, TerminalWebSocketInBearerMode) {
  fake().configure({{"terminal", "echo"}});
  auto c = client();
  auto r = login(*c);
  ASSERT_TRUE(r);
  auto ticket = h.run(c->terminalWSTicket(r->Token));
  ASSERT_TRUE(ticket);
  auto dial = h.run(c->dialTerminalWebSocket(r->Token, *ticket, "sess", 0, 120, 0));
  ASSERT_TRUE(dial.socket) << dial.socket.error().message();
  ASSERT_TRUE(dial.response);
  EXPECT_EQ(dial.response->result_int(), 101);
  // The first star opens the result and the second the pointer inside it. The reference is good
  // only as long as dial lives.
  auto& ws = **dial.socket;
  auto first = h.run(ws.read());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "ready");
  // The flag true sends a binary message; the echo must come back as binary too, with the same two
  // bytes.
  ASSERT_TRUE(h.run(ws.write(std::string("\x01\x02", 2), true)));
  auto echo = h.run(ws.read());
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->binary);
  EXPECT_EQ(echo->data, std::string("\x01\x02", 2));
  // 1000 is the websocket code for a normal close; the deadline keeps a silent peer from holding
  // up the test.
  EXPECT_TRUE(h.run(ws.sendClose(1000, "", route::deadlineIn(std::chrono::seconds(2)))));

  const auto hs = fake().websocketHandshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].value("Authorization"), "Bearer " + r->Token);
  EXPECT_EQ(hs[0].value("User-Agent"), "TavixRemoteLogin/0.1.31");
  EXPECT_EQ(hs[0].value("Origin"), fake().baseUrl());
  EXPECT_EQ(hs[0].query, "?cols=120&offset=0&sid=sess&ticket=" + *ticket);

  // A refused upgrade hands back the server's answer.
  auto refused = h.run(c->dialTerminalWebSocket(r->Token, "used-up", "", 0, 0, 0));
  ASSERT_FALSE(refused.socket);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->result_int(), 401);
  EXPECT_EQ(refused.response->body(), "ticket is not valid");
}

TEST(ClientEntry, BootstrapOnceSharedByConcurrentCallsAndRetriedAfterFailure) {
  // The entry query is fixed when the fake is created, so these tests start their own instead of
  // using the suite's.
  FakeTavix fake(FakeTavix::Options{.entryQuery = "team=ops&k=v"});
  ASSERT_TRUE(fake.ready()) << fake.log();
  Harness h;
  auto c = newClient(fake.baseUrl(), {}, "team=ops&k=v");

  // The override applies to one request, so the first bootstrap fails and the next one gets the
  // normal entry page.
  fake.configure({{"overrides", {{"GET /@admin", {{"status", 500}, {"body", "down"}, {"times", 1}}}}}});
  auto failed = h.run(c->probe());
  EXPECT_EQ(errText(failed.session), "Tavix 入口返回 HTTP 500");

  using namespace boost::asio::experimental::awaitable_operators;
  auto both = h.run([](std::shared_ptr<Client> c) -> boost::asio::awaitable<std::pair<bool, bool>> {
    // Both probes run interleaved on the harness's event loop, so the second starts while the
    // first one's bootstrap may still be under way. A probe reports failure in its result, so both
    // can be checked.
    auto [a, b] = co_await (c->probe() && c->probe());
    co_return std::make_pair(bool(a.session), bool(b.session));
  }(c));
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  EXPECT_EQ(fake.count("GET /@admin"), 2);  // the failed one and exactly one more
  const auto entry = fake.requests("GET /@admin").back();
  EXPECT_EQ(entry.query, "?team=ops&k=v");
  EXPECT_EQ(entry.value("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(entry.value("User-Agent"), "TavixRemoteLogin/0.1.31");

  // Later calls carry the entry cookie; login does not bootstrap again.
  auto r = h.run(c->login("admin", "secret"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fake.count("GET /@admin"), 2);

  // Cookie mode: the websocket handshake carries the jar's cookies in one
  // header.
  fake.configure({{"overrides", {{"GET /@admin/api/link/session", {{"status", 401}}}}}});
  // A new client has its own empty jar, so it has to fetch the entry page for itself before it can
  // log in.
  auto c2 = newClient(fake.baseUrl(), {}, "team=ops&k=v");
  auto r2 = h.run(c2->login("admin", "secret"));
  ASSERT_TRUE(r2) << r2.error().message();
  ASSERT_FALSE(c2->usesBearerAuth());
  auto ticket = h.run(c2->terminalWSTicket(r2->Token));
  ASSERT_TRUE(ticket) << ticket.error().message();
  auto dial = h.run(c2->dialTerminalWebSocket(r2->Token, *ticket, "", 0, 0, 0));
  ASSERT_TRUE(dial.socket) << dial.socket.error().message();
  const auto hs = fake.websocketHandshakes().back();
  EXPECT_EQ(hs.value("Authorization"), "");
  const auto cookies = hs.values("Cookie");
  // A single header must hold both cookies; the "; " searched for below shows that the session
  // cookie follows another one.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_NE(cookies[0].find("tavix_entry=granted"), std::string::npos);
  EXPECT_NE(cookies[0].find("; tavix_session="), std::string::npos);
}

// Admin paths and entry queries are stored as the user typed them; every
// call of the client, the entry page, the API and the terminal websocket,
// carries them percent-encoded exactly once.
TEST(ClientEntry, AdminPathsAndEntryQueriesAsTypedReachTheRemote) {
  struct Case {
    std::string adminPath;        // as stored
    std::string remoteAdminPath;  // the remote's own, decoded
    std::string entryQuery;
    std::string wantPath;  // in the request line
    std::string wantQuery;
  };
  // A path typed as "/a b" goes out as "/a%20b", but "%20" in the last row must not turn into
  // "%2520", nor "%2B" in its query into "%252B". Characters that need no escaping, such as = and
  // &, stay as they are.
  const std::vector<Case> cases = {
      {"/管理", "/管理", "a=ü", "/%E7%AE%A1%E7%90%86", "?a=%C3%BC"},
      {"/a b", "/a b", "", "/a%20b", ""},
      {"/x\"y", "/x\"y", "k=\"v\"&z=<1>", "/x%22y", "?k=%22v%22&z=%3C1%3E"},
      // Escaped already: sent as stored, not escaped a second time.
      {"/%E7%AE%A1%20x", "/管 x", "k=a%2Bb", "/%E7%AE%A1%20x", "?k=a%2Bb"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adminPath);
    // The fake is given the decoded path, so it answers only if what the client sent decodes back
    // to it.
    FakeTavix fake(FakeTavix::Options{.adminPath = c.remoteAdminPath, .entryQuery = c.entryQuery});
    ASSERT_TRUE(fake.ready()) << fake.log();
    // Built by hand because newClient sets a fixed admin path.
    Endpoint ep;
    ep.baseUrl = fake.baseUrl();
    ep.adminPath = c.adminPath;
    ep.entryQuery = c.entryQuery;
    auto cl = Client::create(ep);
    ASSERT_TRUE(cl) << errText(cl);
    // The stored path is left as typed; escaping happens when a request is made.
    EXPECT_EQ((*cl)->endpoint().adminPath, c.adminPath);

    auto probe = h.run((*cl)->probe());
    ASSERT_TRUE(probe.session) << errText(probe.session);
    auto login = h.run((*cl)->login("admin", "secret"));
    ASSERT_TRUE(login) << errText(login);
    auto ticket = h.run((*cl)->terminalWSTicket(login->Token));
    ASSERT_TRUE(ticket) << errText(ticket);
    auto dial = h.run((*cl)->dialTerminalWebSocket(login->Token, *ticket, "", 0, 0, 0));
    ASSERT_TRUE(dial.socket) << errText(dial.socket);

    if (!c.entryQuery.empty()) {
      const auto entry = fake.requests("GET " + c.wantPath);
      // One request for probe, login, ticket and websocket together: the bootstrap ran once and
      // was reused.
      ASSERT_EQ(entry.size(), 1u);
      EXPECT_EQ(entry[0].query, c.wantQuery);
    }
    EXPECT_EQ(fake.count("GET " + c.wantPath + "/api/session"), 1);
    EXPECT_EQ(fake.count("POST " + c.wantPath + "/api/link/login"), 1);
    EXPECT_EQ(fake.websocketHandshakes().back().path, c.wantPath + "/api/terminal/ws");
  }
}

TEST(ClientEntry, UnreachableEntryPageHidesTheQuery) {
  const testsupport::ClosedPort closed;
  const uint16_t port = closed.port();
  Harness h;
  // One query goes out as it is, one is escaped already, and one is changed by escaping, so its
  // typed and sent forms differ.
  for (const std::string query : {"secret=s3cr3t", "key=a%2Fb", "schlüssel=wört"}) {
    auto c = newClient("http://127.0.0.1:" + std::to_string(port), {}, query);
    auto r = h.run(c->probe());
    ASSERT_FALSE(r.session);
    const std::string text = r.session.error().message();
    EXPECT_EQ(text.rfind("连接 Tavix 入口失败：", 0), 0u) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    // The URL in the failure is the one sent, its query escaped.
    const std::string sent = escapeUrlText(query);
    EXPECT_EQ(text.find(query), std::string::npos) << text;
    // Neither form of the query may show in the message; for the third query the typed and the
    // sent form need separate checks.
    EXPECT_EQ(text.find(sent), std::string::npos) << text;
    const RedactedError* red = asRedactedError(r.session.error());
    ASSERT_TRUE(red);
    // The full text is kept in the cause, apart from the message, so code that prints the cause
    // prints the query too.
    EXPECT_NE(red->cause.message().find(sent), std::string::npos) << red->cause.message();
  }
}

}  // namespace
}  // namespace tavix::linkclient
