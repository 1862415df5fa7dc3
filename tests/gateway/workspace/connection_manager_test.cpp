/*
 * Exercises the registry of signed-in server sessions, first on its own and then behind a running
 * launcher that serves a session under its own host name. On the second path, entryURL gives out a
 * ticket, the enter address trades it for an access cookie and a redirect, and requests with that
 * cookie reach the session's handler, here one that echoes the path. SessionHost sets this up: the
 * session has to be registered and the PIN set before the first request. The later tests vary
 * cookies, Origin and fetch metadata around that path to find where a request is refused.
 */
#include "gateway/workspace/connection_manager.h"

#include <gtest/gtest.h>

#include "gateway/launcher_fixture.h"
#include "http/reply_text.h"

namespace tavix::gateway {
namespace {

using testing::LauncherFixture;
using testing::RawClient;

// Pads to 32 hex digits, so idOf(42) is 30 zeros and 2a; with the terminator that takes 33 of the
// 40 bytes.
std::string idOf(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Left at its default, expiresAt means no expiry: such sessions stay active below when the clock
// moves on. The proxy is left unset, so tests that send requests through have to add one.
ActiveConnection sessionFor(const std::string& id, base::Time expiresAt = {}) {
  ActiveConnection c;
  c.server.id = id;
  c.server.adminPath = "/@admin";
  c.token = "t-" + id;
  c.expiresAt = expiresAt;
  return c;
}

TEST(ConnectionManager, CapacityExpiryAndFailures) {
  auto clock = std::make_shared<testing::ManualClock>();
  ConnectionManager m(clock, std::make_shared<base::SystemRandom>(), "tavix.localhost");
  const base::Time now = clock->now();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(m.put(sessionFor(idOf(i))));
  // The eighth ends within the 30-second margin of its expiry soon.
  ASSERT_TRUE(m.put(sessionFor(idOf(7), now.add(std::chrono::seconds(40)))));
  auto ninth = m.put(sessionFor(idOf(8)));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message(), "at most eight server sessions can be active");
  EXPECT_TRUE(m.put(sessionFor(idOf(3))));  // replacing one of the eight is fine
  EXPECT_EQ(m.count(), 8);

  // At put() 40 s were left, more than the 30 s margin, so the session counted. With 11 s gone, 29
  // s are left; it is no longer active and its place is free for idOf(8).
  clock->set(now.add(std::chrono::seconds(11)));  // 29 s before the end: over
  EXPECT_FALSE(m.activeFor(idOf(7)));
  EXPECT_EQ(m.count(), 7);
  EXPECT_TRUE(m.put(sessionFor(idOf(8))));

  m.markAuthFailure(idOf(9), "密码错误");
  EXPECT_EQ(m.authFailure(idOf(9)), "密码错误");
  m.remove(idOf(9));
  EXPECT_EQ(m.authFailure(idOf(9)), "密码错误");           // remove keeps it
  // The eight places are held by 0 to 6 and 8, so this put has to fail for the check to pass.
  EXPECT_TRUE(m.put(sessionFor(idOf(9))) ? false : true);  // full again
  m.remove(idOf(0));
  ASSERT_TRUE(m.put(sessionFor(idOf(9))));
  EXPECT_EQ(m.authFailure(idOf(9)), "");  // a successful put forgets it
}

TEST(ConnectionManager, SessionAddresses) {
  ConnectionManager m(std::make_shared<base::SystemClock>(), std::make_shared<base::SystemRandom>(), "tavix.localhost");
  // The port becomes part of the origins built below, so it has to be set before an address is
  // asked for.
  m.setBasePort("19788");
  const std::string id = idOf(1);
  EXPECT_EQ(m.remoteOrigin(id), "http://s" + id + ".tavix.localhost:19788");
  // The path gains its leading slash and loses the trailing one.
  EXPECT_EQ(m.remoteURL(id, "@admin/"), "http://s" + id + ".tavix.localhost:19788/@admin");
  EXPECT_EQ(m.entryURL(id, "/"), "");  // no session, no entry
  ASSERT_TRUE(m.put(sessionFor(id)));
  const std::string entry = m.entryURL(id, "/@admin/a b");
  EXPECT_EQ(entry.rfind(m.remoteOrigin(id) + "/.tavix/enter?ticket=", 0), 0u);
  EXPECT_NE(entry.find("&next=/@admin/a%20b"), std::string::npos);
}

// Answers every request that gets through with its path.
class EchoHandler : public RemoteHandler {
 public:
  // path() comes without the query, so a request for /@admin/x?y=1 is echoed as /@admin/x. The
  // tests tell by this text that the handler was reached.
  asio::awaitable<void> serve(http::Exchange& ex) override {
    co_await http::replyText(ex, beast::http::status::ok, "proxied " + ex.path());
  }
};

// Members are initialised in this order, and host needs both the port of f and id, so they have to
// stay above it.
struct SessionHost {
  LauncherFixture f;
  std::string id = idOf(42);
  std::string host = "s" + id + ".tavix.localhost:" + std::to_string(f.port());

  SessionHost() {
    auto c = sessionFor(id);
    c.proxy = std::make_shared<EchoHandler>();
    EXPECT_TRUE(f.server().connections().put(std::move(c)));
    // A locked launcher answers 403 on session origins, so the PIN is set up first. Content-Length
    // has to match the body, which is 35 bytes.
    RawClient api(f.port());
    auto r = api.roundTrip("POST /api/pin/setup HTTP/1.1\r\nHost: " + f.appHost() +
                           "\r\nContent-Length: 35\r\n\r\n{\"pin\":\"123456\",\"confirm\":\"123456\"}");
    EXPECT_EQ(r.status, 200);
  }
  // Cuts the origin off, as the request line carries the path alone. A ticket works once, so each
  // entry needs a fresh call.
  std::string ticketPath(std::string_view next) {
    const std::string url = f.server().connections().entryURL(id, next);
    return url.substr(url.find("/.tavix/enter"));
  }
};

TEST(SessionOrigin, AnswersOnlyTheBrowserThatHoldsTheCapability) {
  SessionHost s;
  RawClient c(s.f.port());
  auto refused = c.roundTrip(testing::get("/@admin/", s.host));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.msg.body(), "session access denied\n");

  const std::string entry = s.ticketPath("/@admin/");
  auto entered = c.roundTrip(testing::get(entry, s.host));
  EXPECT_EQ(entered.status, 302);
  EXPECT_EQ(entered.header("Location"), "/@admin/");
  const std::string cookie = entered.header("Set-Cookie");
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
  // Without a Domain attribute the browser returns the cookie to this exact host and not to the
  // sibling sessions under the same parent.
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);
  const std::string jar = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";

  auto through = c.roundTrip(testing::get("/@admin/x?y=1", s.host, jar));
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.msg.body(), "proxied /@admin/x\n");
  // A ticket works once.
  EXPECT_EQ(c.roundTrip(testing::get(entry, s.host)).status, 403);
  // Other sites are refused even with the cookie.
  EXPECT_EQ(c.roundTrip(testing::get("/", s.host, jar + "Origin: http://evil.example\r\n")).status, 403);
  EXPECT_EQ(c.roundTrip(testing::get("/", s.host, jar + "Sec-Fetch-Site: cross-site\r\n")).status, 403);
  EXPECT_EQ(c.roundTrip(testing::get("/", s.host, jar + "Origin: null\r\n")).status, 403);
  // The launcher page may show the session, not script it.
  EXPECT_EQ(c.roundTrip(testing::get("/", s.host, jar + "Origin: http://" + s.f.appHost() + "\r\n")).status, 403);
  // Entry targets stay on the origin; anything else leads to the admin path.
  // Browsers skip tabs and newlines in a URL, so "/\t/x" would read as "//x".
  struct EntryCase {
    const char* next;  // as it stands in the entry URL's query
    const char* location;
  } entries[] = {
      {"%2F%2Fevil.example%2F", "/@admin"},
      {"http%3A%2F%2Fevil.example%2F", "/@admin"},
      {"%2F%5Cevil", "/@admin"},
      {"%2F%09%2Fevil.example", "/@admin"},
      {"%2F%0A%2Fevil.example", "/@admin"},
      {"%2F%00%2Fevil.example", "/@admin"},
      {"", "/@admin"},
      {"%2F%E7%AE%A1%E7%90%86%20x%3Fa%3D%C3%BC", "/%E7%AE%A1%E7%90%86%20x?a=%C3%BC"},
      {"%2F%40admin%2F%3Ftab%3D1", "/@admin/?tab=1"},
  };
  // The target is swapped after the ticket was issued and the entry still succeeds, so the ticket
  // does not vouch for it and the check has to happen on entry. "%2F%2Fevil.example%2F" decodes to
  // //evil.example/, which a browser would read as another host, hence the fallback to /@admin.
  // Non-ASCII text is encoded again for the header.
  for (const auto& e : entries) {
    std::string path = s.ticketPath("/");
    path = path.substr(0, path.find("&next=")) + "&next=" + e.next;
    auto r = c.roundTrip(testing::get(path, s.host));
    EXPECT_EQ(r.status, 302) << e.next;
    EXPECT_EQ(r.header("Location"), e.location) << e.next;
  }
  // A locked launcher closes every session origin.
  RawClient api(s.f.port());
  // Comes last, because the cookie that worked above is refused from here on.
  s.f.server().launcher().auth().lock();
  auto locked = c.roundTrip(testing::get("/", s.host, jar));
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.msg.body(), "launcher is locked\n");
}

// Trades a fresh ticket for the access cookie and returns its name=value pair without the
// attributes, ready for a Cookie header.
std::string enter(SessionHost& s, RawClient& c) {
  auto entered = c.roundTrip(testing::get(s.ticketPath("/@admin/"), s.host));
  EXPECT_EQ(entered.status, 302);
  const std::string cookie = entered.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

TEST(SessionOrigin, SiblingSessionsAndTheLauncherPageMayNavigateButNotScript) {
  SessionHost s;
  auto sibling = sessionFor(idOf(43));
  sibling.proxy = std::make_shared<EchoHandler>();
  ASSERT_TRUE(s.f.server().connections().put(std::move(sibling)));
  RawClient c(s.f.port());
  // Each request below carries this valid cookie, so a 403 is due to the method or the other
  // headers. SameSite=Strict can't separate these pages: the session hosts and the launcher count
  // as one site, and a browser sends the cookie between them.
  const std::string jar = "Cookie: " + enter(s, c) + "\r\n";
  const std::string own = s.f.server().connections().remoteOrigin(s.id);
  const std::string other = s.f.server().connections().remoteOrigin(idOf(43));
  const std::string app = "http://" + s.f.appHost();
  auto fetchMeta = [](std::string_view site, std::string_view mode, std::string_view dest) {
    return "Sec-Fetch-Site: " + std::string(site) + "\r\nSec-Fetch-Mode: " + std::string(mode) +
           "\r\nSec-Fetch-Dest: " + std::string(dest) + "\r\n";
  };
  // In this table a same-site request passes as a GET navigation and in no other form. Origin and
  // Sec-Fetch-Site both have to agree: in the last case the session's own Origin does not outweigh
  // same-site.
  struct Case {
    const char* what;
    std::string method;
    std::string headers;
    int status;
  } cases[] = {
      // Navigations: the launcher's frame, a link in a sibling's page, the
      // remote UI's own pages.
      {"frame from the launcher page", "GET", fetchMeta("same-site", "navigate", "iframe"), 200},
      {"link from a sibling", "GET", fetchMeta("same-site", "navigate", "document"), 200},
      {"own navigation", "GET", fetchMeta("same-origin", "navigate", "document"), 200},
      {"typed address", "GET", fetchMeta("none", "navigate", "document"), 200},
      {"navigation without fetch metadata", "GET", "", 200},
      // The session's own scripts, loads and writes.
      {"own fetch", "GET", fetchMeta("same-origin", "cors", "empty"), 200},
      {"own image", "GET", fetchMeta("same-origin", "no-cors", "image"), 200},
      {"own write", "POST", "Origin: " + own + "\r\n" + fetchMeta("same-origin", "cors", "empty"), 200},
      {"own websocket", "GET", "Origin: " + own + "\r\n" + fetchMeta("same-origin", "websocket", "websocket"), 200},
      {"own write, no fetch metadata", "POST", "Origin: " + own + "\r\n", 200},
      // A sibling session's page.
      {"sibling fetch", "GET", "Origin: " + other + "\r\n" + fetchMeta("same-site", "cors", "empty"), 403},
      {"sibling image", "GET", fetchMeta("same-site", "no-cors", "image"), 403},
      {"sibling script", "GET", fetchMeta("same-site", "no-cors", "script"), 403},
      {"sibling style", "GET", fetchMeta("same-site", "no-cors", "style"), 403},
      {"sibling write", "POST", "Origin: " + other + "\r\n" + fetchMeta("same-site", "cors", "empty"), 403},
      {"sibling form", "POST", "Origin: " + other + "\r\n" + fetchMeta("same-site", "navigate", "iframe"), 403},
      {"sibling write, no fetch metadata", "POST", "Origin: " + other + "\r\n", 403},
      {"sibling websocket", "GET", "Origin: " + other + "\r\n" + fetchMeta("same-site", "websocket", "websocket"), 403},
      {"sibling HEAD probe", "HEAD", fetchMeta("same-site", "no-cors", "image"), 403},
      // The launcher page itself only calls the reset path.
      {"launcher write", "POST", "Origin: " + app + "\r\n" + fetchMeta("same-site", "cors", "empty"), 403},
      {"same origin claimed, other site said", "POST",
       "Origin: " + own + "\r\n" + fetchMeta("same-site", "cors", "empty"), 403},
  };
  for (const auto& tc : cases) {
    const std::string length = tc.method == "POST" ? "Content-Length: 0\r\n" : "";
    auto r =
        c.roundTrip(tc.method + " /@admin/x HTTP/1.1\r\nHost: " + s.host + "\r\n" + jar + tc.headers + length + "\r\n",
                    tc.method == "HEAD");
    EXPECT_EQ(r.status, tc.status) << tc.what;
    if (tc.status == 403 && tc.method != "HEAD") {
      EXPECT_EQ(r.msg.body(), "cross-origin request refused\n") << tc.what;
    }
  }
}

TEST(SessionOrigin, AnyAccessCookieThatMatchesCounts) {
  SessionHost s;
  RawClient c(s.f.port());
  const std::string real = enter(s, c);
  // A page of the parent site can plant cookies of the same name with a
  // longer path; the browser sends those first.
  for (const std::string& cookies : {"tavix_session_access=planted; " + real, real + "; tavix_session_access=planted",
                                     "tavix_session_access=; tavix_session_access=\"x\"; " + real}) {
    // One matching value among several is enough, wherever it stands; stopping at the first cookie
    // of that name would let a planted one shut the user out.
    EXPECT_EQ(c.roundTrip(testing::get("/@admin/", s.host, "Cookie: " + cookies + "\r\n")).status, 200) << cookies;
  }
  // Split over two lines as well.
  EXPECT_EQ(
      c.roundTrip(testing::get("/@admin/", s.host, "Cookie: tavix_session_access=planted\r\nCookie: " + real + "\r\n"))
          .status,
      200);
  EXPECT_EQ(c.roundTrip(testing::get("/@admin/", s.host, "Cookie: tavix_session_access=planted\r\n")).status, 403);

  // The launcher's own session cookie likewise.
  const std::string launcher = "tavix_launcher_session=" + s.f.server().launcher().auth().cookieValue();
  RawClient api(s.f.port());
  const std::string planted = "Cookie: tavix_launcher_session=planted; " + launcher + "\r\n";
  auto status = api.roundTrip(testing::get("/api/status", s.f.appHost(), planted));
  EXPECT_NE(status.msg.body().find("\"unlocked\":true"), std::string::npos) << status.msg.body();
  EXPECT_EQ(api.roundTrip(testing::get("/api/dashboard", s.f.appHost(), planted)).status, 200);
  // On the launcher's own host a wrong cookie gives 401, where a session origin gives 403.
  EXPECT_EQ(
      api.roundTrip(testing::get("/api/dashboard", s.f.appHost(), "Cookie: tavix_launcher_session=planted\r\n")).status,
      401);
}

TEST(SessionOrigin, ClientStateReset) {
  SessionHost s;
  RawClient c(s.f.port());
  const std::string path = "/.tavix/reset-client-state";
  const std::string appOrigin = "Origin: http://" + s.f.appHost() + "\r\n";
  // None of the requests in this test carries the access cookie: the Origin header decides, and a
  // missing one is refused.
  auto noOrigin = c.roundTrip("POST " + path + " HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(noOrigin.status, 403);
  EXPECT_EQ(noOrigin.msg.body(), "origin is not allowed\n");
  // The host is right but the port is 1, so the comparison has to cover the whole origin. The
  // refusal also carries no CORS grant.
  auto otherPort = c.roundTrip("POST " + path + " HTTP/1.1\r\nHost: " + s.host +
                               "\r\nOrigin: http://app.tavix.localhost:1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(otherPort.status, 403);
  EXPECT_FALSE(otherPort.has("Access-Control-Allow-Origin"));

  // A preflight grants permission and changes nothing, hence no Clear-Site-Data here. The
  // launcher's origin is named in full because browsers reject the wildcard * when credentials are
  // allowed, and Vary keeps a cache from reusing the answer for another origin.
  auto preflight = c.roundTrip("OPTIONS " + path + " HTTP/1.1\r\nHost: " + s.host + "\r\n" + appOrigin + "\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://" + s.f.appHost());
  EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Accept");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(preflight.header("Vary"), "Origin");
  EXPECT_FALSE(preflight.has("Clear-Site-Data"));

  auto reset =
      c.roundTrip("POST " + path + " HTTP/1.1\r\nHost: " + s.host + "\r\n" + appOrigin + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(reset.status, 204);
  // The inner quotes belong to the header's syntax. This value clears cached files and leaves
  // cookies and storage in place.
  EXPECT_EQ(reset.header("Clear-Site-Data"), "\"cache\"");
  EXPECT_EQ(reset.header("X-Tavix-Client-State-Reset"), "applied");
  EXPECT_EQ(reset.header("Cache-Control"), "no-store");

  auto wrong = c.roundTrip("GET " + path + " HTTP/1.1\r\nHost: " + s.host + "\r\n" + appOrigin + "\r\n");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "POST");
}

}  // namespace
}  // namespace tavix::gateway
