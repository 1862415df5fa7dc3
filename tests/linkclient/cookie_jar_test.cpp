// Storage and retrieval rules of the client's cookie jar.
#include "linkclient/cookie_jar.h"

#include <gtest/gtest.h>

namespace tavix::linkclient {
namespace {

// Time stands still until a test assigns t, so a lifetime of seconds can be made to run out
// without waiting for it.
class ManualClock final : public base::Clock {
 public:
  base::Time now() const override { return t; }
  // Stays at one fixed point; moving t changes only what now() returns.
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
  base::Time t = base::Time::fromUnix(1'700'000'000);
};

HttpUrl url(std::string_view text) {
  auto u = parseHttpUrl(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// Joins the names in the order the jar returns them, so one string comparison checks both which
// cookies match and how they are sorted. No match gives "".
std::string names(CookieJar& jar, std::string_view u) {
  std::string out;
  for (const auto& p : jar.cookiesFor(url(u))) out += (out.empty() ? "" : ",") + p.name;
  return out;
}

TEST(CookieDate, ParsesTheCommonFormsAndRefusesImpossibleDates) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  // All three forms name the same second; the middle one also needs its two-digit year 94 read as
  // 1994.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = parseCookieDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->unixSeconds(), want) << text;
  }
  // Each text fails for a reason of its own: a day February never has, a missing time of day, a
  // year too far back.
  EXPECT_FALSE(parseCookieDate("Sun, 31 Feb 2024 08:49:37 GMT"));
  EXPECT_FALSE(parseCookieDate("Sun, 06 Nov 1994"));
  EXPECT_FALSE(parseCookieDate("Sun, 06 Nov 1500 08:49:37 GMT"));
}

TEST(SetCookieParse, AttributesAndInvalidLines) {
  auto c = parseSetCookie(" sid = abc ; Path=/x; Domain=.Example.COM; Max-Age=60; Secure; HttpOnly; SameSite=None");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(c->path, "/x");
  EXPECT_EQ(c->domain, "example.com");
  EXPECT_EQ(c->maxAge, 60);
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->httpOnly);
  EXPECT_EQ(c->sameSite, SameSite::None);
  // Domain is left out although it was parsed, and HttpOnly comes before Secure whatever order the
  // line had.
  EXPECT_EQ(c->serialize(), "sid=abc; Path=/x; Max-Age=60; HttpOnly; Secure; SameSite=None");

  EXPECT_FALSE(parseSetCookie("novalue"));
  EXPECT_FALSE(parseSetCookie("=v"));
  EXPECT_FALSE(parseSetCookie("a\x01=v"));
  auto relative = parseSetCookie("a=1; Path=relative");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->path, "");  // the default path applies
}

TEST(CookieJar, DomainRules) {
  CookieJar jar;
  const auto from = url("http://www.example.com/app/page");
  // The host may set cookies for itself or its parent domain. An unrelated domain is refused, and
  // so is the bare "com", although the host name ends in it.
  jar.setCookies(from, {"host=1", "dom=1; Domain=example.com", "other=1; Domain=example.org", "tld=1; Domain=com",
                        "self=1; Domain=www.example.com"});
  EXPECT_EQ(names(jar, "http://www.example.com/app/x"), "host,dom,self");
  // Host-only cookies stay with their host; domain cookies reach subdomains.
  EXPECT_EQ(names(jar, "http://example.com/app/x"), "dom");
  // Naming its own host in Domain is enough to make self reach subdomains, while host, set without
  // Domain, stays behind.
  EXPECT_EQ(names(jar, "http://a.www.example.com/app/x"), "dom,self");
  EXPECT_EQ(names(jar, "http://example.org/app/x"), "");

  CookieJar ipJar;
  ipJar.setCookies(url("http://127.0.0.1:8080/"), {"a=1", "b=1; Domain=127.0.0.1", "c=1; Domain=0.0.1"});
  // Ports do not separate cookies; an IP host matches only itself.
  EXPECT_EQ(names(ipJar, "http://127.0.0.1:9999/"), "a,b");
  EXPECT_EQ(names(ipJar, "http://localhost:8080/"), "");
}

TEST(CookieJar, PathsOrderAndSecure) {
  CookieJar jar;
  jar.setCookies(url("https://h.example/api/v1/call"),
                 {"short=1; Path=/", "deflt=1", "long=1; Path=/api/v1", "sec=1; Path=/; Secure"});
  // Default path of /api/v1/call is /api/v1; longer paths come first.
  EXPECT_EQ(names(jar, "https://h.example/api/v1/call"), "deflt,long,short,sec");
  // /api/v10 begins with the text /api/v1, but the next character is 0 and not a slash, so deflt
  // and long do not match.
  EXPECT_EQ(names(jar, "https://h.example/api/v10"), "short,sec");
  EXPECT_EQ(names(jar, "http://h.example/api/v1/"), "deflt,long,short");
  EXPECT_EQ(jar.cookieHeader(url("http://h.example/")), "short=1");
}

TEST(CookieJar, ReplacementExpiryAndDeletion) {
  auto clock = std::make_shared<ManualClock>();
  CookieJar jar(clock);
  const auto u = url("http://h.example/");
  jar.setCookies(u, {"a=1", "b=1; Max-Age=10", "c=1; Expires=Wed, 01 Jan 2200 00:00:00 GMT"});
  jar.setCookies(u, {"a=2"});
  EXPECT_EQ(jar.cookieHeader(u), "a=2; b=1; c=1");  // a keeps its place
  // Eleven seconds are just past b's Max-Age of 10; a has no expiry and c's lies in 2200.
  clock->t = clock->t.add(std::chrono::seconds(11));
  EXPECT_EQ(jar.cookieHeader(u), "a=2; c=1");
  // A cookie is deleted by setting its name again with a lifetime that is already over; the new
  // value is never sent.
  jar.setCookies(u, {"a=gone; Max-Age=0", "c=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(jar.cookieHeader(u), "");
  // An empty header could also come from cookies that are stored but held back, so the count is
  // checked too.
  EXPECT_EQ(jar.size(), 0u);
}

}  // namespace
}  // namespace tavix::linkclient
