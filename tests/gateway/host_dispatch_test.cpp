/*
 * Sends raw HTTP requests to a running launcher and checks how the Host header decides the answer:
 * the manager's pages, the page for a session that is not connected, or a refusal. Tests build a
 * fixture, connect a client to its port and compare status, headers and body. The host-name
 * helpers are also called directly for rules that are easier to show without a connection. The
 * last tests cover malformed requests and the size and time limits on headers.
 */
#include <gtest/gtest.h>

#include "gateway/host_names.h"
#include "gateway/launcher_fixture.h"

namespace tavix::gateway {
namespace {

using testing::LauncherFixture;
using testing::RawClient;

// Exactly 32 hexadecimal digits. A session host is the letter s, these digits and the base domain;
// the routing cases vary one part at a time, such as a g among the digits or only 31 of them.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

TEST(HostDispatch, RoutesByHostName) {
  LauncherFixture f;
  const std::string port = std::to_string(f.port());
  struct Case {
    std::string host;
    int status;
    // Whether the launcher's own policy headers are expected. In these cases they come with the
    // 200 answers, not with the session page or the refusal.
    bool securityHeaders;
  } cases[] = {
      {"app.tavix.localhost:" + port, 200, true},
      {"APP.Tavix.LOCALHOST:" + port, 200, true},
      {"app.tavix.localhost.:" + port, 200, true},
      {"app.tavix.localhost", 200, true},
      {std::string("s") + kId + ".tavix.localhost:" + port, 503, false},
      {"s0123456789ABCDEF0123456789abcdef.tavix.localhost:" + port, 503, false},
      {"s0123456789abcdeg0123456789abcdef.tavix.localhost:" + port, 421, false},
      {"s0123456789abcdef0123456789abcde.tavix.localhost:" + port, 421, false},
      {std::string(kId) + "0.tavix.localhost:" + port, 421, false},
      {std::string("s") + kId + ".other.localhost:" + port, 421, false},
      {"127.0.0.1:" + port, 421, false},
      {"tavix.localhost:" + port, 421, false},
      {"app.tavix.localhost:" + port + "@evil.example", 421, false},
      {"app.tavix.localhost:" + port + ", evil.example", 421, false},
  };
  RawClient c(f.port());
  for (const auto& tc : cases) {
    auto r = c.roundTrip(testing::get("/", tc.host));
    EXPECT_EQ(r.status, tc.status) << tc.host;
    // Checked in both directions, so a header that turns up on a session or unknown host fails as
    // well.
    EXPECT_EQ(r.has("Content-Security-Policy"), tc.securityHeaders) << tc.host;
    EXPECT_EQ(r.has("X-Frame-Options"), tc.securityHeaders) << tc.host;
    if (tc.status == 421) {
      EXPECT_EQ(r.msg.body(), "unknown launcher host\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The id is well formed but has no session. Both paths must give the same page, so the reset path
// gets no special answer here.
TEST(HostDispatch, SessionHostWithoutSessionGetsTheFixedPage) {
  LauncherFixture f;
  RawClient c(f.port());
  const std::string host = std::string("s") + kId + ".tavix.localhost:" + std::to_string(f.port());
  for (const char* path : {"/", "/.tavix/reset-client-state"}) {
    auto r = c.roundTrip(testing::get(path, host));
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.msg.body().find("远程会话尚未连接，请返回管理器重新连接。"), std::string::npos);
    EXPECT_NE(r.msg.body().find("lang=\"zh-CN\""), std::string::npos);
  }
}

TEST(HostDispatch, LauncherPolicyIsExact) {
  LauncherFixture f;
  RawClient c(f.port());
  // An unknown path is used on purpose: the policy headers must be there on error answers too.
  auto r = c.roundTrip(testing::get("/nope", f.appHost()));
  EXPECT_EQ(r.status, 404);
  // Compared as a whole string, so any change to a directive, its order or its spacing has to be
  // made here as well.
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' ws://app.tavix.localhost:* http://*.tavix.localhost:*; "
            "frame-src http://*.tavix.localhost:*; object-src 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");

  Settings s;
  s.remoteImageOrigin = "https://img.example.test";
  // The closing semicolon in the search text shows that the configured origin is the last entry of
  // the image directive.
  EXPECT_NE(launcherContentSecurityPolicy(s).find("img-src 'self' data: https://img.example.test; "),
            std::string::npos);
}

// Names come back trimmed, in lower case and without a final dot. Brackets are removed only when a
// port follows: [::1]:80 gives ::1, but [::1] stays as it is. A port that is not a number yields
// an empty name, which matches no host.
TEST(HostDispatch, HostNameRules) {
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {
      {" App.Tavix.Localhost:19788 ", "app.tavix.localhost"},
      {"app.tavix.localhost.", "app.tavix.localhost"},
      {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},
      {"a:b:c", "a:b:c"},
      {"host:", "host"},
      {"app.tavix.localhost:P@evil.example", ""},
      {"app.tavix.localhost:19788, evil.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requestHostname(c.header), c.name) << c.header;
  EXPECT_TRUE(isRemoteHostname(std::string("s") + kId + ".tavix.localhost", "tavix.localhost"));
  EXPECT_FALSE(isRemoteHostname(std::string("s") + kId, "tavix.localhost"));
  // In UTF-8 the last letter takes two bytes, so 30 digits plus 2 bytes still make 32. A length
  // check alone would accept this name; the digits must be checked one by one.
  EXPECT_FALSE(isRemoteHostname("s0123456789abcdef0123456789abcdé.tavix.localhost", "tavix.localhost"));
}

TEST(HostDispatch, MalformedHostsAndTargetsAreBadRequests) {
  LauncherFixture f;
  const std::string host = f.appHost();
  // In order: no Host, Host given twice even though both agree, a full target that disagrees with
  // Host, and a broken percent escape.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n",
      "GET http://evil.example:80/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
  };
  for (const auto& req : cases) {
    // A new connection for each request, so one refused request cannot affect the next.
    RawClient c(f.port());
    c.send(req);
    const std::string answer = c.readAll();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << req;
  }
  // An absolute-form target names the host itself when it agrees with Host.
  RawClient c(f.port());
  auto r = c.roundTrip("GET http://" + host + "/app.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.msg.body(), "'use strict';");
}

TEST(HostDispatch, HugeAndSlowHeadersAreCut) {
  Environment env;
  // Shortened so that the stalled request below is cut off quickly. It has to be set before the
  // fixture takes the environment, and it applies to all the blocks here.
  env.httpLimits.readHeader = std::chrono::milliseconds(300);
  LauncherFixture f(std::move(env));
  {
    RawClient c(f.port());
    // 1,126,400 bytes in one field with no line end after it, so the server has to refuse before
    // the header is complete.
    const std::string big(1100 * 1024, 'a');
    c.send("GET / HTTP/1.1\r\nHost: " + f.appHost() + "\r\nX-Big: ");
    beast::error_code ignored;
    try {
      c.send(big);
    } catch (const std::exception&) {
      // The server may stop reading once the limit is passed.
    }
    const std::string answer = c.readAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u);
  }
  {
    RawClient c(f.port());
    c.send("GET / HTTP/1.1\r\nHost: ");  // and then nothing
    // Nothing more is sent, so only the header time limit can end this connection.
    EXPECT_TRUE(c.serverClosed());
  }
  {
    // Close to the limit in many fields is served.
    std::string fields;
    // 20 fields of 51,200 bytes make 1,024,000 bytes of values, just under the total limit, and
    // each field is small enough on its own.
    for (int i = 0; i < 20; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(50 * 1024, 'a') + "\r\n";
    RawClient c(f.port());
    auto r = c.roundTrip("GET / HTTP/1.1\r\nHost: " + f.appHost() + "\r\n" + fields + "\r\n");
    EXPECT_EQ(r.status, 200);
  }
  {
    // One field longer than a field can hold is refused, not a crash.
    RawClient c(f.port());
    // 102,400 bytes is far below the total that was just served, so it is the size of the single
    // field that gets this refused.
    c.send("GET / HTTP/1.1\r\nHost: " + f.appHost() + "\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.readAll().rfind("HTTP/1.1 431 ", 0), 0u);
  }
}

}  // namespace
}  // namespace tavix::gateway
