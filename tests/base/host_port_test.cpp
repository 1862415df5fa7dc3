/*
 * Pins down how an address is split into host and port, and how the two are joined again. One
 * table gives the accepted forms and another the refused ones with their exact messages; the last
 * test feeds joined addresses back through the split.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace tavix::base {
namespace {

// What the dialers (addresses to connect to) and the Host header rules both
// rely on: brackets only around the host, the port taken as written.
TEST(HostPort, SplitsLikeGo) {
  struct Case {
    std::string_view address;
    std::string_view host;
    std::string_view port;
  } cases[] = {
      {"example.test:443", "example.test", "443"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      {"host:", "host", ""},
      {":80", "", "80"},
      {"host:http", "host", "http"},  // a service name is the caller's to refuse
  };
  // "host:" passes with an empty port because its colon is there; without any colon the address is
  // refused as missing its port.
  for (const auto& c : cases) {
    auto split = splitHostPort(c.address);
    ASSERT_TRUE(split) << c.address << ": " << split.error().message();
    EXPECT_EQ(split->first, c.host) << c.address;
    EXPECT_EQ(split->second, c.port) << c.address;
  }
}

TEST(HostPort, RefusesWhatIsNoHostAndPort) {
  struct Case {
    std::string_view address;
    std::string_view why;
  } cases[] = {
      {"example.test", "missing port in address"}, {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},    {"::1:80", "too many colons in address"},
      {"a:b:c", "too many colons in address"},     {"[::1]:80:90", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},       {"[a[b]:80", "unexpected '[' in address"},
      {"[::1]:80]", "unexpected ']' in address"},  {"a]b:80", "unexpected ']' in address"},
      {"a[b:80", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.address);
    ASSERT_FALSE(split) << c.address;
    // The message quotes the whole address as given before the reason: "address a:b:c: too many
    // colons in address".
    EXPECT_EQ(split.error().message(), "address " + std::string(c.address) + ": " + std::string(c.why));
  }
}

TEST(HostPort, JoinsWithBracketsAroundV6AndRoundTrips) {
  EXPECT_EQ(joinHostPort("example.test", "443"), "example.test:443");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  // "::1" comes back only if the join adds brackets and the split strips them; the empty host goes
  // through as ":8080".
  for (std::string_view host : {"example.test", "::1", "127.0.0.1", ""}) {
    auto split = splitHostPort(joinHostPort(host, "8080"));
    ASSERT_TRUE(split) << host;
    EXPECT_EQ(split->first, host);
    EXPECT_EQ(split->second, "8080");
  }
}

}  // namespace
}  // namespace tavix::base
