// The session proxy against the fake Tavix instance over real sockets and
// TLS: credentials, rewritten answers, the injected bootstrap, the static
// cache and the 502 page.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_harness.h"
#include "linkclient/client_limits.h"
#include "support/pattern_body.h"
#include "support/proxy_peers.h"

namespace tavix::gateway {
namespace {

using testing::PageClient;
using testing::ProxyHarness;
using testing::ProxyHarnessOptions;
using testing::RawClient;

// Sends whole requests from a page client through the session proxy to a fake remote, then looks
// at both ends: what the page received and what the remote recorded. Each test builds its own
// harness, configures answers under keys such as "GET /path", sends requests and reads the records
// back by the same kind of key. Order matters for cookies: the remote must have set a cookie
// through the session before the page's copy is passed on, so several tests begin with a request
// that does this. This helper builds one configured answer, and a list as a header value stands
// for repeated lines.
nlohmann::json canned(int status, std::string body, std::string contentType,
                      nlohmann::json headers = nlohmann::json::object()) {
  return {{"status", status}, {"body", body}, {"contentType", contentType}, {"headers", headers}};
}

// Waits for work that finishes in the background. The condition is tried up to 200 times, 25 ms
// apart, so a failure takes about five seconds, and the last try decides the result.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

TEST(SessionProxy, BearerModeSendsTheTokenAndTheTargetsOwnHeaders) {
  ProxyHarness h;
  // One client is used for the whole test, because the last check is about connections being kept.
  RawClient page(h.f.port());
  // The cookies the page sends back are ones the remote set.
  h.fake->configure(
      {{"overrides",
        {{"GET /@admin/set-cookies",
          canned(200, "", "text/plain", {{"Set-Cookie", {"__Host-sid=abc; Path=/; Secure", "other=1"}}})}}}});
  // Has to come first: it makes the session know the two cookie names that the next request sends
  // back.
  ASSERT_EQ(page.roundTrip(h.request("GET", "/@admin/set-cookies")).status, 200);
  // The page sends credentials, a forwarding header and an encoding of its own, so that the record
  // at the remote shows which of them were replaced or dropped.
  auto answer = page.roundTrip(h.request("GET", "/@admin/api/system/overview?y=1",
                                         "Authorization: Basic cGFnZQ==\r\nX-Forwarded-Host: evil\r\n"
                                         "Referer: http://" +
                                             h.host() +
                                             "/@admin/a%20b?c=d#frag\r\n"
                                             "Accept-Encoding: br\r\n",
                                         "tavix_host_sid=abc; other=1"));
  ASSERT_EQ(answer.status, 200) << answer.msg.body();
  EXPECT_NE(answer.msg.body().find("fake-host"), std::string::npos);  // the token got us in
  EXPECT_EQ(answer.header("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");

  // Records are found by method and path without the query, which is kept apart and still has its
  // "?".
  auto seen = h.fake->requests("GET /@admin/api/system/overview");
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen.front();
  EXPECT_EQ(r.query, "?y=1");
  // Only the scheme is compared, since the token itself is not known to the test.
  EXPECT_TRUE(base::startsWith(r.value("Authorization"), "Bearer ")) << r.value("Authorization");
  EXPECT_EQ(r.value("Cookie"), "__Host-sid=abc; other=1");
  // The remote sees its own address as Host and Origin, not the name of the local session host.
  EXPECT_EQ(r.value("Host"), "127.0.0.1:" + std::to_string(h.fake->port()));
  EXPECT_EQ(r.value("Origin"), h.targetOrigin());
  EXPECT_EQ(r.value("Referer"), h.targetOrigin() + "/@admin/a%20b?c=d");
  // The page sent no such header, so the list holds just its loopback address.
  EXPECT_EQ(r.value("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(r.value("X-Forwarded-Host"), "");
  EXPECT_EQ(r.value("Accept-Encoding"), "gzip");

  // Keep-alive on both sides: a second request over the same page
  // connection reuses the proxy's connection to the remote.
  const int connections = h.fake->stats()["connections"]["total"];
  EXPECT_EQ(page.roundTrip(h.request("GET", "/@admin/api/system/overview")).status, 200);
  EXPECT_EQ(h.fake->stats()["connections"]["total"], connections);
}

TEST(SessionProxy, CookieModeSendsTheJarsSessionBehindThePagesCookies) {
  ProxyHarness h(ProxyHarnessOptions{.cookieMode = true});
  RawClient page(h.f.port());
  h.fake->configure(
      {{"overrides", {{"GET /@admin/set-theme", canned(200, "", "text/plain", {{"Set-Cookie", "theme=dark"}})}}}});
  // Sets the theme cookie through the session, without which the next request would lose it on the
  // way to the remote.
  ASSERT_EQ(page.roundTrip(h.request("GET", "/@admin/set-theme")).status, 200);
  auto answer = page.roundTrip(h.request("GET", "/@admin/api/system/overview", "", "theme=dark"));
  ASSERT_EQ(answer.status, 200) << answer.msg.body();
  auto seen = h.fake->requests("GET /@admin/api/system/overview");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().value("Authorization"), "");
  const std::string cookie = seen.front().value("Cookie");
  // The page's cookie comes first and the session from the jar is appended. The value of the
  // session is left open.
  EXPECT_TRUE(base::startsWith(cookie, "theme=dark; tavix_session=")) << cookie;
  // The cookie that opens the local session is meant for the gateway and must not reach the
  // remote.
  EXPECT_EQ(cookie.find("tavix_session_access"), std::string::npos);
}

// Every session host is the same site: a remote page on one can set a
// cookie for the parent name that the browser then sends to every other
// session host, or plant a second cookie under a name another remote uses.
// A remote gets only the cookies it set through its own session, and none
// of a name the page sent twice.
TEST(SessionProxy, OnlyCookiesTheRemoteSetThroughThisSessionGoBackToIt) {
  ProxyHarness h;
  const std::string other = testing::serverIdOf(8);
  // Both sessions lead to the same fake remote, so the tests tell them apart by path and by the
  // session id given to the request.
  h.addSession(other, "另一台", "1.2.3");
  h.fake->configure(
      {{"overrides",
        {{"GET /@admin/a-sets",
          canned(200, "", "text/plain", {{"Set-Cookie", {"tossed_by_A=planted; Domain=tavix.localhost", "a_own=1"}}})},
         {"GET /@admin/b-sets", canned(200, "", "text/plain", {{"Set-Cookie", {"sid=real; HttpOnly", "b_own=2"}}})}}}});
  RawClient pageA(h.f.port());
  // Each setting request goes through its own session, which is what ties the cookie names to A or
  // to B.
  ASSERT_EQ(pageA.roundTrip(h.request("GET", "/@admin/a-sets")).status, 200);
  RawClient pageB(h.f.port());
  ASSERT_EQ(pageB.roundTrip(h.request("GET", "/@admin/b-sets", "", "", other)).status, 200);

  struct Case {
    std::string sid;
    std::string sent;      // the page's cookies beside its access cookie
    std::string received;  // what the remote got
  } cases[] = {
      // A's own cookies go back to A.
      {h.id, "tossed_by_A=planted; a_own=1", "tossed_by_A=planted; a_own=1"},
      // B never set A's domain cookie, nor A's own.
      {other, "tossed_by_A=planted; a_own=1; b_own=2; sid=real", "b_own=2; sid=real"},
      // A second "sid" came from elsewhere: neither goes on.
      {other, "sid=planted; sid=real; b_own=2", "b_own=2"},
      {other, "unknown=1", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    RawClient page(h.f.port());
    // A path of its own for each case means that the remote's record holds exactly one request to
    // look at.
    const std::string path = "/@admin/api/cookie-case-" + std::to_string(i);
    ASSERT_EQ(page.roundTrip(h.request("GET", path, "", c.sent, c.sid)).status, 200) << i;
    auto seen = h.fake->requests("GET " + path);
    ASSERT_EQ(seen.size(), 1u) << i;
    // In the last case an unknown name is the only cookie sent, so nothing is left for the remote
    // to receive.
    EXPECT_EQ(seen.front().value("Cookie"), c.received) << i << ": " << c.sent;
  }
}

TEST(SessionProxy, AnswersAreRewrittenForTheLocalOrigin) {
  ProxyHarness h;
  // Read from the running harness because the redirect below has to point at exactly this origin
  // to be rewritten.
  const std::string target = h.targetOrigin();
  h.fake->configure(
      {{"overrides",
        {{"GET /@admin/",
          canned(200,
                 "<!doctype html><html><head></head><BODY class=\"app\"><div id=\"loginPage\"></div></body></html>",
                 "text/html; charset=utf-8",
                 {{"Content-Security-Policy",
                   {"default-src 'self'; frame-ancestors 'none'; upgrade-insecure-requests",
                    "script-src 'self' 'sha256-abc='"}},
                  {"X-Frame-Options", "DENY"},
                  {"Strict-Transport-Security", "max-age=63072000"},
                  {"Clear-Site-Data", "\"cache\""},
                  {"Set-Cookie",
                   {"__Host-sid=1; Path=/; Secure; SameSite=None", "__Secure-x=2; Domain=127.0.0.1; Secure"}}})},
         {"GET /go", canned(302, "", "text/plain", {{"Location", target + "/@admin/x%20y?q=1#frag"}})},
         {"GET /broken-cookie", canned(200, "x", "text/plain", {{"Set-Cookie", {"=novalue; Domain=tavix.localhost"}}})},
         {"GET /away", canned(302, "", "text/plain", {{"Location", "https://elsewhere.example/p"}})}}}});
  RawClient page(h.f.port());
  auto html = page.roundTrip(h.request("GET", "/@admin/"));
  ASSERT_EQ(html.status, 200);
  EXPECT_FALSE(html.has("X-Frame-Options"));
  EXPECT_FALSE(html.has("Strict-Transport-Security"));
  EXPECT_FALSE(html.has("Clear-Site-Data"));
  EXPECT_EQ(html.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(html.header("Cache-Control"), "no-store, max-age=0");

  // Both headers occur more than once, so the message is walked and the lines are kept in order.
  std::vector<std::string> policies, cookies;
  for (const auto& f : html.msg) {
    if (f.name_string() == "Content-Security-Policy") policies.emplace_back(f.value());
    if (f.name() == beast::http::field::set_cookie) cookies.emplace_back(f.value());
  }
  ASSERT_EQ(policies.size(), 2u);
  const std::string& first = policies[0];
  // The nonce is new for each answer, so it is taken from the first policy and then expected
  // everywhere else. "'nonce-" has 7 characters, and the nonce after it has 24.
  const auto at = first.find("'nonce-");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string nonce = first.substr(at + 7, 24);
  // default-src governed scripts here, so a script-src with the nonce was added behind the
  // rewritten frame-ancestors.
  EXPECT_EQ(first,
            "default-src 'self'; frame-ancestors " + h.appOrigin() + "; script-src 'self' 'nonce-" + nonce + "'");
  // The second policy must carry the same nonce, because a browser runs the script only if all
  // policies admit it.
  EXPECT_EQ(policies[1], "script-src 'self' 'sha256-abc=' 'nonce-" + nonce + "'");
  // The second cookie loses Domain and Secure and has no other attributes, so only its renamed
  // pair remains.
  EXPECT_EQ(cookies, (std::vector<std::string>{"tavix_host_sid=1; Path=/; SameSite=Lax", "tavix_secure_x=2"}));

  const std::string& body = html.msg.body();
  // The tag keeps its spelling and attributes, and the script follows directly with the nonce that
  // the policies name.
  const std::string opening = "<BODY class=\"app\"><script nonce=\"" + nonce +
                              "\" data-tavix-workspace-ready>window.TAVIX_REMOTE_HOST=\"127.0.0.1\";";
  EXPECT_NE(body.find(opening), std::string::npos) << body.substr(0, 300);
  // The body grew by the script, so passing on the remote's own length would cut the page short.
  EXPECT_EQ(html.header("Content-Length"), std::to_string(body.size()));

  auto moved = page.roundTrip(h.request("GET", "/go"));
  EXPECT_EQ(moved.status, 302);
  // remoteOrigin is the local origin of this session. The escape in the path stays and the
  // fragment is gone.
  EXPECT_EQ(moved.header("Location"), h.f.server().connections().remoteOrigin(h.id) + "/@admin/x%20y?q=1");
  // A redirect to another host is none of the proxy's business and keeps its text.
  EXPECT_EQ(page.roundTrip(h.request("GET", "/away")).header("Location"), "https://elsewhere.example/p");
  // A cookie line that does not parse is not passed on as it was.
  auto broken = page.roundTrip(h.request("GET", "/broken-cookie"));
  EXPECT_EQ(broken.status, 200);
  EXPECT_FALSE(broken.has("Set-Cookie"));

  // The renamed cookies go back under their own names.
  EXPECT_EQ(
      page.roundTrip(h.request("GET", "/@admin/api/system/overview", "", "tavix_host_sid=1; tavix_secure_x=2")).status,
      200);
  auto seen = h.fake->requests("GET /@admin/api/system/overview");
  ASSERT_FALSE(seen.empty());
  // The session learned these names from the first page above, under their local spelling or not,
  // and the remote gets its own prefixes back.
  EXPECT_EQ(seen.back().value("Cookie"), "__Host-sid=1; __Secure-x=2");
}

TEST(SessionProxy, GzipIsInflatedAndHTMLGetsTheBootstrap) {
  ProxyHarness h;
  PageClient page(h.f.port());
  // The query carries the page in percent encoding: "<html><body>hi</body></html>", which the fake
  // sends back compressed.
  page.send(h.request("GET", "/__proxy/gzip?body=%3Chtml%3E%3Cbody%3Ehi%3C%2Fbody%3E%3C%2Fhtml%3E"));
  ASSERT_TRUE(page.readHead());
  EXPECT_EQ(page.status(), 200u);
  // The body is inflated on the way, so the header must go with it or the browser would try to
  // inflate plain text.
  EXPECT_FALSE(page.has("Content-Encoding"));
  const std::string body = page.readBody();
  // There is no policy on this answer, so the element has no nonce attribute.
  EXPECT_TRUE(base::startsWith(body, "<html><body><script data-tavix-workspace-ready>")) << body;
  EXPECT_TRUE(base::endsWith(body, "</script>hi</body></html>")) << body;

  // Other types are inflated as well but get no script. The first body has to be read to its end
  // before this answer's head can be read from the same connection.
  page.send(h.request("GET", "/__proxy/gzip?type=text/plain&body=plain%20words"));
  ASSERT_TRUE(page.readHead());
  EXPECT_FALSE(page.has("Content-Encoding"));
  EXPECT_EQ(page.readBody(), "plain words");
  // The page's own Accept-Encoding never reached the remote.
  for (const auto& r : h.fake->requests("GET /__proxy/gzip")) EXPECT_EQ(r.value("Accept-Encoding"), "gzip");
}

TEST(SessionProxy, HeadNotModifiedAndEncodedPagesPassUntouched) {
  ProxyHarness h;
  const std::string page = "<html><body>untouched</body></html>";
  // Three answers the proxy must not add a script to although their type is HTML: one without a
  // body by method, one without a body by status, and one in an encoding it does not inflate.
  h.fake->configure({{"overrides",
                      {{"HEAD /page", canned(200, "", "text/html", {{"Content-Length", std::to_string(page.size())}})},
                       {"GET /cached", canned(304, "", "text/html", {{"ETag", "\"e1\""}})},
                       {"GET /brotli", canned(200, page, "text/html", {{"Content-Encoding", "br"}})}}}});
  RawClient client(h.f.port());
  // The flag tells the client that this answers a HEAD, so it must not wait for the body that
  // Content-Length announces.
  auto head = client.roundTrip(h.request("HEAD", "/page"), true);
  EXPECT_EQ(head.status, 200);
  // The length is still the remote's, neither zero nor enlarged by a script.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.size()));
  auto notModified = client.roundTrip(h.request("GET", "/cached"));
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.header("ETag"), "\"e1\"");
  EXPECT_EQ(notModified.msg.body(), "");
  auto encoded = client.roundTrip(h.request("GET", "/brotli"));
  EXPECT_EQ(encoded.status, 200);
  // The encoding header has to stay along with the bytes, since the browser needs it to read them.
  EXPECT_EQ(encoded.header("Content-Encoding"), "br");
  EXPECT_EQ(encoded.msg.body(), page);
}

TEST(SessionProxy, HTMLOverFourMiBStreamsWithoutTheBootstrap) {
  ProxyHarness h;
  // 4 * 1024 * 1024 bytes. The limit is inclusive: a page of 4194304 bytes gets the script and one
  // of 4194305 does not.
  constexpr size_t kLimit = 4194304;
  // A chunked answer does not announce its size, so the proxy finds out that a page is too large
  // only while reading it.
  for (const bool chunked : {false, true}) {
    for (const size_t size : {kLimit, kLimit + 1}) {
      PageClient page(h.f.port());
      page.send(h.request("GET", "/__proxy/page?size=" + std::to_string(size) + (chunked ? "&chunked=1" : "")));
      ASSERT_TRUE(page.readHead());
      const std::string body = page.readBody();
      const bool injected = body.find("data-tavix-workspace-ready") != std::string::npos;
      EXPECT_EQ(injected, size <= kLimit) << size << (chunked ? " chunked" : "");
      if (!injected) {
        // What was read before the limit was noticed must still be delivered, so both the total
        // size and the end of the page are checked.
        EXPECT_EQ(body.size(), size);
        EXPECT_TRUE(base::endsWith(body, "xxx</body></html>"));
      }
    }
  }
}

TEST(SessionProxy, RemoteDownGivesTheErrorPage) {
  // Provides a port on which nothing answers, so that dialing the remote fails.
  const testsupport::ClosedPort closed;
  const auto port = closed.port();
  // Plain http keeps TLS out of it, leaving the connection itself as the thing that fails.
  ProxyHarness h(ProxyHarnessOptions{.tls = false, .baseUrl = "http://127.0.0.1:" + std::to_string(port)});
  RawClient page(h.f.port());
  auto answer = page.roundTrip(h.request("GET", "/@admin/"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
  // The page describes a passing state, so a browser must not keep it for the next try.
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  const std::string& body = answer.msg.body();
  EXPECT_NE(body.find("测试服务器 无法连接"), std::string::npos);
  EXPECT_NE(body.find(std::to_string(port)), std::string::npos) << body;  // the dial error
  // The error page is the proxy's own and carries no bootstrap marker.
  EXPECT_EQ(body.find("data-tavix-workspace-ready"), std::string::npos);
}

TEST(SessionProxy, StaticFilesComeFromTheCacheOfTheirOwnServer) {
  // The cache reads its time from this clock, so a day can pass without waiting.
  auto clock = std::make_shared<testing::ManualClock>();
  // Declared before the cache and the harness and so destroyed after them, since they work with
  // files below it.
  tavix::testing::TempDir dir;
  StaticCacheOptions co;
  co.clock = clock;
  auto cache = newStaticAssetCache(dir.sub("cache"), co);
  ASSERT_TRUE(cache);
  ProxyHarness h(ProxyHarnessOptions{.cache = *cache});
  const std::string other = testing::serverIdOf(8);
  h.addSession(other, "另一台", "1.2.3");

  RawClient page(h.f.port());
  // The v in the query makes this a versioned file, which gives it the year-long policy checked
  // below.
  const std::string path = "/__proxy/blob.js?size=1000&type=application/javascript&v=7";
  auto miss = page.roundTrip(h.request("GET", path));
  ASSERT_EQ(miss.status, 200);
  // The marker header appears on hits only, so its absence means that the answer came from the
  // remote.
  EXPECT_FALSE(miss.has("X-Tavix-Static-Cache"));
  EXPECT_EQ(miss.header("Cache-Control"), "private, max-age=31536000, immutable");
  // The page's condition does not turn the hit into a 304: it still gets status 200 and the full
  // body.
  auto hit = page.roundTrip(h.request("GET", path, "If-None-Match: \"old\"\r\n"));
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.header("X-Tavix-Static-Cache"), "hit");
  EXPECT_EQ(hit.msg.body(), miss.msg.body());
  EXPECT_EQ(hit.msg.body(), testsupport::patternAt(0, 1000));
  EXPECT_EQ(hit.header("Referrer-Policy"), "no-referrer");
  // The hit was answered without asking the remote.
  EXPECT_EQ(h.fake->count("GET /__proxy/blob.js"), 1);

  // Same version, same path, another server: its own fetch.
  auto elsewhere = page.roundTrip(h.request("GET", path, "", "", other));
  EXPECT_FALSE(elsewhere.has("X-Tavix-Static-Cache"));
  // The second server has a namespace of its own, so the file stored for the first is not used for
  // it.
  EXPECT_EQ(h.fake->count("GET /__proxy/blob.js"), 2);

  // What the remote keeps private, or answers with cookies, is not kept.
  for (const std::string cc : {"no-store", "private"}) {
    // Each address is asked for twice: the first answer would fill the cache, and the second would
    // show the marker if it had.
    const std::string p = "/__proxy/blob.css?size=10&type=text/css&cc=" + cc;
    page.roundTrip(h.request("GET", p));
    EXPECT_FALSE(page.roundTrip(h.request("GET", p)).has("X-Tavix-Static-Cache")) << cc;
  }
  h.fake->configure(
      {{"overrides", {{"GET /cookie.js", canned(200, "x()", "application/javascript", {{"Set-Cookie", "a=1"}})}}}});
  // The same two steps for an answer with a cookie, which may belong to one user.
  page.roundTrip(h.request("GET", "/cookie.js"));
  EXPECT_FALSE(page.roundTrip(h.request("GET", "/cookie.js")).has("X-Tavix-Static-Cache"));

  // A day later the hit is served at once and refreshed once, without the
  // page's conditions.
  clock->advance(std::chrono::hours(25));
  auto stale = page.roundTrip(
      h.request("GET", path, "If-None-Match: \"old\"\r\nIf-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n"));
  // The old copy is served without waiting for the remote, although 25 hours have passed.
  EXPECT_EQ(stale.header("X-Tavix-Static-Cache"), "hit");
  // The refresh runs behind the answer, so its arrival has to be waited for. Three requests are
  // the first fetch, the other server's and this one.
  ASSERT_TRUE(eventually([&] { return h.fake->count("GET /__proxy/blob.js") == 3; }));
  const auto refreshed = h.fake->requests("GET /__proxy/blob.js").back();
  // With a condition the remote could answer 304 and send no body to store.
  EXPECT_EQ(refreshed.value("If-None-Match"), "");
  EXPECT_EQ(refreshed.value("If-Modified-Since"), "");
  // The refresh is made with the session's own credentials, like a normal request.
  EXPECT_TRUE(base::startsWith(refreshed.value("Authorization"), "Bearer "));
  // Ends the cache's background work within five seconds while the harness and the directory still
  // exist.
  EXPECT_TRUE(cache->get()->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tavix::gateway
