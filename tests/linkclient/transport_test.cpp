// The client's HTTP layer against real loopback peers: time limits, the
// redirect rule, connection reuse and idle expiry, and TLS with our own
// certificate check.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_harness.h"
#include "model/records.h"
#include "route/proxy_dial.h"
#include "support/proxy_peers.h"
#include "support/test_pki.h"

namespace tavix::linkclient {
namespace {

using namespace testharness;
using nlohmann::json;
using std::chrono::milliseconds;
using testsupport::FakeTavix;

bool hasText(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// overall limits the whole exchange including the body, header the wait for the response headers.
// A test makes the limit it is after much smaller than the others, so that one must fire first.
Client::Options shortLimits(milliseconds overall, milliseconds header, milliseconds tls = milliseconds(8000)) {
  Client::Options o;
  o.limits.overall = overall;
  o.limits.transport.responseHeader = header;
  o.limits.transport.tlsHandshake = tls;
  return o;
}

class TransportTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running against a peer that did not start. The
  // peer and harness are new for each test, so counts of connections and requests start at zero.
  void SetUp() override { ASSERT_TRUE(fake.ready()) << fake.log(); }
  FakeTavix fake;
  Harness h;
};

TEST_F(TransportTest, StallsEndAtTheirLimitAndCloseTheConnection) {
  struct Case {
    json answer;
    Client::Options options;
    std::string want;
    std::string prefix;
  };
  // The text stops before the port, which differs from run to run.
  const std::string transport = "连接 Tavix 失败：Get \"http://127.0.0.1:";
  // In the first row a 3000 ms delay meets a 200 ms header limit, with 10000 ms overall. The other
  // two use an overall limit of 300 ms: one gets no headers, the other gets headers and then waits
  // for the body, which is why its prefix differs.
  const std::vector<Case> cases = {
      {{{"delayMs", 3000}},
       shortLimits(milliseconds(10000), milliseconds(200)),
       "timeout awaiting response headers",
       transport},
      {{{"hang", true}},
       shortLimits(milliseconds(300), milliseconds(10000)),
       "Client.Timeout exceeded while awaiting headers",
       transport},
      {{{"bodyDelayMs", 3000}, {"body", {{"data", {{"product", "Tavix"}}}}}},
       shortLimits(milliseconds(300), milliseconds(10000)),
       "Client.Timeout exceeded while reading body",
       "read remote response: "},
  };
  for (const auto& c : cases) {
    fake.configure({{"overrides", {{"GET /@admin/api/session", c.answer}}}});
    auto cl = newClient(fake.baseUrl(), c.options);
    auto r = h.run(cl->probe());
    ASSERT_FALSE(r.session) << c.answer.dump();
    const std::string text = r.session.error().message();
    EXPECT_TRUE(hasText(text, c.want)) << text;
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // The client is let go first, so no connection may remain open on its behalf. The peer notices
    // a close a little later, hence the polling.
    cl.reset();
    EXPECT_TRUE(eventually([&] { return fake.stats()["connections"]["open"] == 0; })) << c.want;
  }
}

TEST_F(TransportTest, TlsHandshakeStallEndsAtItsLimit) {
  // The peer accepts the connection and says nothing, so the TLS handshake cannot progress. It
  // would hold on for ten seconds, well past the 200 ms allowed to the client.
  testsupport::ScriptedServer silent([](int fd) { testsupport::waitForClose(fd, std::chrono::seconds(10)); });
  auto cl = newClient("https://127.0.0.1:" + std::to_string(silent.port()),
                      shortLimits(milliseconds(10000), milliseconds(10000), milliseconds(200)));
  auto r = h.run(cl->probe());
  EXPECT_TRUE(hasText(errText(r.session), "TLS handshake timeout")) << errText(r.session);
  EXPECT_TRUE(silent.waitFinished(1));  // we closed it
}

TEST_F(TransportTest, RedirectLimit) {
  auto cl = newClient(fake.baseUrl());
  fake.configure({{"redirects", {{"GET /@admin/api/session", {{"hops", 4}, {"setCookie", "hop=1; Path=/"}}}}}});
  auto ok = h.run(cl->probe());
  ASSERT_TRUE(ok.session) << errText(ok.session);
  // Four hops make five requests: the original and one for each redirect. The run with five hops
  // below fails, so four is the most that are followed.
  EXPECT_EQ(fake.count("GET /@admin/api/session"), 5);
  // Cookies set on the way are kept and sent.
  EXPECT_EQ(fake.requests("GET /@admin/api/session").back().value("Cookie"), "hop=1");

  fake.configure({{"redirects", {{"GET /@admin/api/session", {{"hops", 5}}}}}});
  auto r = h.run(cl->probe());
  const std::string text = errText(r.session);
  EXPECT_EQ(text.rfind("连接 Tavix 失败：Get \"", 0), 0u) << text;
  EXPECT_TRUE(hasText(text, "\": too many redirects")) << text;
}

TEST_F(TransportTest, RedirectToAnotherOriginDropsCredentials) {
  FakeTavix other;
  ASSERT_TRUE(other.ready());
  auto cl = newClient(fake.baseUrl());
  // Goes through the HTTP client directly, so the test can set the headers whose fate it follows.
  // A redirect that is followed counts as success here.
  auto send = [&](std::string path) {
    ClientRequest req;
    req.method = "POST";
    req.url = fake.baseUrl() + path;
    req.headers.set(http::field::authorization, "Bearer secret-token");
    req.headers.set(http::field::cookie, "page=1");
    req.headers.set(http::field::content_type, "application/json");
    req.body = "{}";
    auto r = h.run(cl->httpClient()->send(std::move(req)));
    EXPECT_TRUE(r) << errText(r);
  };
  // Path a names no origin and stays on the same peer with its method kept by 307. Path b goes to
  // the second peer with 302.
  fake.configure({{"redirects",
                   {{"POST /@admin/api/a", {{"hops", 1}, {"status", 307}}},
                    {"POST /@admin/api/b", {{"hops", 1}, {"status", 302}, {"origin", other.baseUrl()}}}}}});
  send("/@admin/api/a");
  // The last recorded request is the one made after the redirect; the one before it is the
  // original.
  const auto same = fake.requests("POST /@admin/api/a").back();
  EXPECT_EQ(same.value("Authorization"), "Bearer secret-token");
  EXPECT_EQ(same.value("Cookie"), "page=1");

  send("/@admin/api/b");
  const auto moved = other.requests();
  // The size has to be certain before moved[0] is read, and it shows that the redirect really
  // reached the other peer.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "GET");  // 302 turns a POST into a GET
  EXPECT_EQ(moved[0].value("Authorization"), "");
  EXPECT_EQ(moved[0].value("Cookie"), "");
  // The body is dropped along with the POST, so the header describing it must go too.
  EXPECT_EQ(moved[0].value("Content-Type"), "");
}

TEST_F(TransportTest, RedirectsThatSendTheBodyAgainStayWithinTheOrigin) {
  FakeTavix other;
  ASSERT_TRUE(other.ready());
  auto cl = newClient(fake.baseUrl());

  // The sign-in itself: its password never reaches the origin the remote names.
  fake.configure(
      {{"redirects", {{"POST /@admin/api/link/login", {{"hops", 1}, {"status", 307}, {"origin", other.baseUrl()}}}}}});
  auto login = h.run(cl->login("admin", "secret"));
  EXPECT_TRUE(hasText(errText(login), "refusing to send the request again to another origin")) << errText(login);
  EXPECT_TRUE(other.requests().empty());

  struct Case {
    int status;
    std::string method;
    std::string origin;
    bool followed;
  };
  const std::vector<Case> cases = {
      {307, "POST", other.baseUrl(), false},
      {308, "PUT", other.baseUrl(), false},
      {307, "DELETE", other.baseUrl(), false},
      {308, "POST", "http://localhost:" + std::to_string(fake.port()), false},  // same port, another host
      {308, "POST", fake.baseUrl(), true},
      {307, "GET", other.baseUrl(), true},  // nothing to send again but the method
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " to " + c.origin);
    // Rows can share a method and path, so requests recorded for an earlier row would otherwise be
    // counted in this one.
    fake.reset();
    other.reset();
    const std::string key = c.method + " /@admin/api/x";
    fake.configure({{"redirects", {{key, {{"hops", 1}, {"status", c.status}, {"origin", c.origin}}}}}});
    ClientRequest req;
    req.method = c.method;
    req.url = fake.baseUrl() + "/@admin/api/x";
    // DELETE is sent without a body and is still expected to be refused at another origin. The
    // rule therefore depends on the method and not on whether there is a body.
    if (c.method != "GET" && c.method != "DELETE") req.body = R"({"password":"secret"})";
    auto r = h.run(cl->httpClient()->send(std::move(req)));
    // Requests at the first peer come before those at the other, so seen[0] is the original and
    // seen[1] the repeated one, wherever it went. The localhost row needs this too, as it leads
    // back to the first peer under another host name.
    const auto seen = [&] {
      auto all = fake.requests(key);
      for (auto& o : other.requests(key)) all.push_back(std::move(o));
      return all;
    }();
    if (!c.followed) {
      EXPECT_TRUE(hasText(errText(r), "refusing to send the request again to another origin")) << errText(r);
      // Just the original request was made: the refusal comes before anything is sent to the new
      // origin.
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << errText(r);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].query, "?__hop=1");
    // Equal lengths show that the body was sent again in full. For the GET row neither request
    // needs a length, and the values still have to agree.
    EXPECT_EQ(seen[1].value("Content-Length"), seen[0].value("Content-Length"));
  }
}

TEST_F(TransportTest, KeptAliveConnectionsAreReusedBoundedAndExpire) {
  Client::Options o;
  o.limits.transport.idleTimeout = milliseconds(400);
  auto cl = newClient(fake.baseUrl(), o);
  // The probes run one after another and reach the peer over a single connection, so each must
  // hand its connection back before the next one starts.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.run(cl->probe()).session);
  EXPECT_EQ(fake.stats()["connections"]["total"], 1);

  // Twelve at once need twelve connections; at most eight stay.
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs the calls side by side and waits for them together, so they cannot share
  // a connection. The client is passed as a parameter to keep it alive in the coroutine frame.
  h.run([](std::shared_ptr<Client> c) -> boost::asio::awaitable<int> {
    co_await ((c->overview("") && c->overview("") && c->overview("") && c->overview("")) &&
              (c->overview("") && c->overview("") && c->overview("") && c->overview("")) &&
              (c->overview("") && c->overview("") && c->overview("") && c->overview("")));
    co_return 0;
  }(cl));
  EXPECT_EQ(cl->httpClient()->transport()->idleConnections(), 8u);
  // Four of the twelve connections must be closed and not merely left out of the idle count, so
  // the peer's own number is checked as well.
  EXPECT_TRUE(eventually([&] { return fake.stats()["connections"]["open"] == 8; }));

  // Twice the idle limit of 400 ms, which gives the eight kept connections time to expire.
  h.pause(milliseconds(800));
  EXPECT_EQ(cl->httpClient()->transport()->idleConnections(), 0u);
  EXPECT_TRUE(eventually([&] { return fake.stats()["connections"]["open"] == 0; }));
}

TEST_F(TransportTest, ConnectionClosedByTheServerWhileIdleIsReplaced) {
  auto cl = newClient(fake.baseUrl());
  fake.configure({{"keepAliveTimeoutMs", 100}});
  ASSERT_TRUE(h.run(cl->probe()).session);
  // Waiting for the peer's close makes sure that the next probe cannot use the old connection. A
  // client that picks it up from the idle pool must open another one without reporting an error.
  EXPECT_TRUE(eventually([&] { return fake.stats()["connections"]["open"] == 0; }));
  auto again = h.run(cl->probe());
  EXPECT_TRUE(again.session) << errText(again.session);
  auto login = h.run(cl->login("admin", "secret"));  // a POST on a fresh connection
  EXPECT_TRUE(login) << errText(login);
}

TEST_F(TransportTest, RouteDialerCarriesApiCallsAndTheTerminal) {
  testsupport::MicroSocks socks("", "");
  ASSERT_TRUE(socks.ready());
  model::ProxyConfig proxy;
  proxy.scheme = "socks5";
  proxy.host = "127.0.0.1";
  proxy.port = socks.port();
  // The dial function is copied into the endpoint, so the counter is shared by pointer for the
  // test to see the calls.
  auto dials = std::make_shared<int>(0);
  Endpoint ep;
  ep.baseUrl = fake.baseUrl();
  ep.adminPath = "/@admin";
  // The first argument is ignored, and the deadline is handed on so that the dial through the
  // proxy keeps the caller's time limit.
  ep.dialContext = [proxy, dials](std::string, std::string address, route::Deadline deadline) {
    ++*dials;
    return route::DialProxy(deadline, {}, proxy, "", std::move(address));
  };
  auto cl = Client::create(ep);
  ASSERT_TRUE(cl);
  auto r = h.run((*cl)->login("admin", "secret"));
  ASSERT_TRUE(r) << errText(r);
  ASSERT_TRUE(h.run((*cl)->overview(r->Token)));
  auto ticket = h.run((*cl)->terminalWSTicket(r->Token));
  ASSERT_TRUE(ticket);
  auto dial = h.run((*cl)->dialTerminalWebSocket(r->Token, *ticket, "", 0, 0, 0));
  ASSERT_TRUE(dial.socket) << errText(dial.socket);
  // Login, overview and ticket use the pooled connection, and the websocket needs its own, which
  // makes 1 + 1 = 2. More would mean that API calls are not reusing theirs, fewer that the
  // terminal went round the dialer.
  EXPECT_EQ(*dials, 2);  // one pooled connection for the API, one for the websocket
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity = pki.leaf({.commonName = "tavix", .ipAddresses = {"127.0.0.1"}});
    std::string chain;
    // The certificates are joined in chain order, leaf first, as a TLS server expects them in a
    // PEM file.
    for (const auto& cert : identity.chain) chain += testsupport::toPem(cert.get());
    fake = std::make_unique<FakeTavix>(
        FakeTavix::Options{.certPem = chain, .keyPem = testsupport::toPem(identity.key.get())});
    ASSERT_TRUE(fake->ready()) << fake->log();
    // The local reference is dropped right after the roots are made. Tests that pass these options
    // trust the test root; those that pass empty ones do not.
    X509_STORE* store = pki.newRootStore();
    options.tlsEnv.roots = TrustRoots::fromStore(store);
    X509_STORE_free(store);
  }

  testsupport::TestPki pki;
  testsupport::Identity identity;
  std::unique_ptr<FakeTavix> fake;
  Client::Options options;
  Harness h;
};

TEST_F(TlsTest, TrustedCertificateServesTheApiAndTheTerminal) {
  fake->configure({{"terminal", "echo"}});
  auto cl = newClient(fake->baseUrl(), options);
  auto probe = h.run(cl->probe());
  ASSERT_TRUE(probe.session) << errText(probe.session);
  auto r = h.run(cl->login("admin", "secret"));
  ASSERT_TRUE(r) << errText(r);
  auto ticket = h.run(cl->terminalWSTicket(r->Token));
  ASSERT_TRUE(ticket) << errText(ticket);
  auto dial = h.run(cl->dialTerminalWebSocket(r->Token, *ticket, "", 0, 0, 0));
  ASSERT_TRUE(dial.socket) << errText(dial.socket);
  auto first = h.run((*dial.socket)->read());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "ready");
  // The websocket handshake has to name the origin with its https scheme and port, exactly as in
  // the base URL.
  EXPECT_EQ(fake->websocketHandshakes().back().value("Origin"), fake->baseUrl());
}

TEST_F(TlsTest, PinnedIdentityDecidesAndItsFailureStaysReachable) {
  // The right pin works even without any trusted root.
  const std::string fp = testsupport::spkiSha256(identity.key.get());
  auto pinned = newClient(fake->baseUrl(), {}, "", "", fp);
  EXPECT_TRUE(h.run(pinned->probe()).session);

  auto other = testsupport::newKey();
  // The fingerprint of a key the server does not hold stands for a changed server.
  auto wrong = newClient(fake->baseUrl(), {}, "", "", testsupport::spkiSha256(other.get()));
  auto r = h.run(wrong->probe());
  ASSERT_FALSE(r.session);
  EXPECT_EQ(errText(r.session).rfind("连接 Tavix 失败：Get \"https://127.0.0.1:", 0), 0u) << errText(r.session);
  // The message has gained the connection prefix by now, yet the certificate error must still be
  // found inside, so that callers can read the code without parsing text.
  const CertificateError* cert = asCertificateError(r.session.error());
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->code, kCertMismatch);

  // The TLS handshake fails before a request is sent, so the made-up ticket is not looked at. The
  // terminal path must expose the certificate error just as the API path does.
  auto dial = h.run(wrong->dialTerminalWebSocket("", "t", "", 0, 0, 0));
  ASSERT_FALSE(dial.socket);
  ASSERT_TRUE(asCertificateError(dial.socket.error()));
}

TEST_F(TlsTest, PlainHttpToTheTlsPortIsRecognised) {
  auto cl = newClient("http://127.0.0.1:" + std::to_string(fake->port()));
  auto r = h.run(cl->probe());
  ASSERT_FALSE(r.session);
  // The TLS port answers plain HTTP with a 400. That is a complete response, so it arrives as an
  // API error with a flag of its own and not as a failed connection.
  const APIError* api = asAPIError(r.session.error());
  ASSERT_TRUE(api) << errText(r.session);
  EXPECT_EQ(api->StatusCode, 400);
  EXPECT_TRUE(api->PlainHTTPToHTTPS);
}

TEST_F(TlsTest, NeverRedirectsFromHttpsToHttp) {
  FakeTavix plain;
  ASSERT_TRUE(plain.ready());
  // A GET may follow a redirect to another origin, so it is the change from https to http that has
  // to cause this refusal. The zero count below shows that the plain peer was not asked.
  fake->configure({{"redirects", {{"GET /@admin/api/session", {{"hops", 1}, {"origin", plain.baseUrl()}}}}}});
  auto cl = newClient(fake->baseUrl(), options);
  auto r = h.run(cl->probe());
  EXPECT_TRUE(hasText(errText(r.session), "refusing redirect from https to http")) << errText(r.session);
  EXPECT_EQ(plain.count("GET /@admin/api/session"), 0);
}

}  // namespace
}  // namespace tavix::linkclient
