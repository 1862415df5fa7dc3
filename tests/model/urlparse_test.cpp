/*
 * Pins the URL helpers down with literal texts and expected results: splitting a URL into parts,
 * reducing it to a bare HTTPS origin, and undoing percent escapes. The cases share no state. A
 * refused text gives a false result, and value_or("?") turns an unexpected refusal into a readable
 * mismatch.
 */
#include "model/urlparse.h"

#include <gtest/gtest.h>

namespace tavix::model {
namespace {

TEST(ParseUrl, SplitsTheParts) {
  // The scheme is lowered but the host keeps its case and port. The path comes both decoded and
  // raw, while the query stays raw and the fragment is decoded.
  auto u = ParseUrl("HTTPS://user:pw@Panel.Example.com:8443/a%20b/c?x=1&y#frag%21");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->host, "Panel.Example.com:8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->rawPath, "/a%20b/c");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->rawQuery, "x=1&y");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "frag!");

  auto v6 = ParseUrl("https://[::1]:8443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]:8443");

  // "host:port" without a scheme reads as an opaque URL with no host.
  auto bare = ParseUrl("panel.example.com:8443");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "panel.example.com");
  EXPECT_TRUE(bare->host.empty());
}

TEST(ParseUrl, RefusesMalformedText) {
  for (const char* text : {"https://host:port/", "https://[::1/", "https://ho st/", "https://host/%zz",
                           "https://host/\x01", ":nope", "https://host#%g0"}) {
    EXPECT_FALSE(ParseUrl(text)) << text;
  }
}

TEST(HttpsOrigin, OnlyABareHttpsOrigin) {
  // Unlike ParseUrl, this lowers the host too, and drops a lone trailing slash.
  EXPECT_EQ(HttpsOrigin("HTTPS://Panel.Example.com:8443/").value_or("?"), "https://panel.example.com:8443");
  EXPECT_EQ(HttpsOrigin("https://10.0.0.1").value_or("?"), "https://10.0.0.1");
  for (const char* text : {"http://host", "https://", "https://host/x", "https://host?", "https://host#",
                           "https://u@host", "host", "https:host"}) {
    EXPECT_FALSE(HttpsOrigin(text)) << text;
  }
}

TEST(PercentDecode, EscapesAndPlus) {
  EXPECT_EQ(PercentDecode("a%2Fb+c").value_or("?"), "a/b+c");
  // Only with the second argument true does a plus become a space.
  EXPECT_EQ(PercentDecode("a%2fb+c", true).value_or("?"), "a/b c");
  EXPECT_FALSE(PercentDecode("%"));
  EXPECT_FALSE(PercentDecode("%4"));
  EXPECT_FALSE(PercentDecode("%4g"));
}

}  // namespace
}  // namespace tavix::model
