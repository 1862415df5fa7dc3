/*
 * Checks the rules for how a connection reaches its target: directly, through a proxy, through an
 * SSH bastion, or by inheriting the launcher's route. The tests follow a policy through its
 * stages, from normalising and validating it to resolving the route in effect and digesting that
 * into a fingerprint. Validation errors are compared by exact text and also by error kind, since a
 * caller may depend on either. The fingerprint tests write out the digested text by hand and hash
 * it here, so its layout is fixed byte by byte.
 */
#include "model/route.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace tavix::model {
namespace {

// The user name comes last here although it is the fourth member of ProxyConfig, because most rows
// leave it out. The braces below put the values back into member order.
ProxyConfig proxy(std::string scheme, std::string host, int64_t port, bool save = false, int64_t revision = 0,
                  std::string user = "") {
  return ProxyConfig{std::move(scheme), std::move(host), port, std::move(user), save, revision};
}

RoutePolicy route(std::string mode, ProxyConfig p = {}, std::string bastion = "") {
  return RoutePolicy{std::move(mode), std::move(p), std::move(bastion)};
}

// Computes the expected digest directly with OpenSSL, so the fingerprint tests do not rely on the
// code they check. The buffer has room for the largest digest; len then holds the 32 bytes SHA-256
// writes, which become 64 hex digits.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// kSelf is the id of the entry being checked and kOther a different entry it may use as its
// bastion.
const std::string kSelf = "cccccccccccccccccccccccccccccccc";
const std::string kOther = "dddddddddddddddddddddddddddddddd";

// name doubles as the generated test name, so it must be unique in the table and contain only
// letters, digits and underscores.
struct RouteCase {
  std::string name;
  RoutePolicy route;
  bool bastionAllowed;
  std::string want;  // empty: valid; else the exact message
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class EntryRouteTest : public testing::TestWithParam<RouteCase> {};

// kSelf is passed as the entry's own id, which the self-reference rule compares with the bastion
// id. A valid row returns early because there is no error to examine.
TEST_P(EntryRouteTest, ChecksInOrder) {
  const RouteCase& c = GetParam();
  auto st = ValidateEntryRoute(c.route, c.bastionAllowed, kSelf);
  if (c.want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.want);
  EXPECT_TRUE(st.error().is(ErrInvalidRoute));
}

const ProxyConfig kHttp = proxy("http", "proxy.local", 3128);

// The rows also fix which rule speaks first. "server_bastion" has no bastion id, yet reports that
// bastions are not allowed rather than that one is required. Several refused rows pass true for
// bastionAllowed, so the refusal cannot come from that flag. " " + kSelf is caught only if the id
// is trimmed before it is compared, and the last row shows the mode quoted after trimming and
// lower-casing, with its inner quote escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryRouteTest,
    testing::Values(RouteCase{"direct", route("direct"), false, ""},
                    RouteCase{"direct_blank_case", route(" DIRECT "), false, ""},
                    RouteCase{"direct_with_proxy", route("direct", kHttp), true,
                              "invalid connection route: direct route cannot include proxy or bastion settings"},
                    RouteCase{"direct_with_bastion", route("direct", {}, kOther), true,
                              "invalid connection route: direct route cannot include proxy or bastion settings"},
                    RouteCase{"proxy", route(" Proxy ", proxy(" HTTP ", " proxy.local ", 3128)), false, ""},
                    RouteCase{"proxy_with_bastion", route("proxy", kHttp, kOther), true,
                              "invalid connection route: proxy route cannot include a bastion"},
                    RouteCase{"proxy_bad_scheme", route("proxy", proxy("https", "h", 1)), false,
                              "invalid connection route: proxy scheme must be http or socks5"},
                    RouteCase{"server_bastion", route("bastion"), false,
                              "invalid connection route: this connection type cannot use a bastion"},
                    RouteCase{"bastion_with_proxy", route("bastion", kHttp, kOther), true,
                              "invalid connection route: bastion route cannot include a proxy"},
                    RouteCase{"bastion_itself", route("bastion", {}, " " + kSelf), true,
                              "invalid connection route: an SSH entry cannot use itself as a bastion"},
                    RouteCase{"bastion", route("bastion", {}, kOther), true, ""},
                    RouteCase{"inherit", route("inherit"), false, ""},
                    RouteCase{"inherit_with_proxy", route("inherit", kHttp), true,
                              "invalid connection route: inherited route cannot include proxy or bastion settings"},
                    RouteCase{"empty_mode", route(""), true, "invalid connection route: unsupported route mode \"\""},
                    RouteCase{"odd_mode", route(" Tunnel\"x "), true,
                              "invalid connection route: unsupported route mode \"tunnel\\\"x\""}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// An id made of blanks counts as missing. This error has to answer to both kinds, so a caller can
// single out the missing bastion while general handling of invalid routes still works.
TEST(EntryRoute, MissingBastionIdCarriesBothErrors) {
  auto st = ValidateEntryRoute(route("bastion", {}, "  "), true, kSelf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid connection route: SSH bastion entry is required");
  EXPECT_TRUE(st.error().is(ErrInvalidRoute));
  EXPECT_TRUE(st.error().is(ErrBastionRequired));
}

// The launcher's own route has nothing to inherit from and cannot use a bastion. A proxy user name
// alone is enough to spoil a direct route. The empty mode is refused here, although
// ResolveManagerRoute accepts it because it fills in the default first.
TEST(ManagerRoute, OnlyDirectOrProxy) {
  const std::vector<std::pair<RoutePolicy, std::string>> cases = {
      {route("direct"), ""},
      {route("proxy", proxy("socks5", "127.0.0.1", 1080)), ""},
      {route("direct", proxy("", "", 0, false, 0, "u")),
       "invalid connection route: direct route cannot include proxy or bastion settings"},
      {route("proxy", kHttp, kOther), "invalid connection route: manager proxy route cannot include a bastion"},
      {route("inherit"), "invalid connection route: manager route must be direct or proxy"},
      {route("bastion", {}, kOther), "invalid connection route: manager route must be direct or proxy"},
      {route(""), "invalid connection route: manager route must be direct or proxy"},
  };
  for (const auto& [r, want] : cases) {
    auto st = ValidateManagerRoute(r);
    if (want.empty()) {
      EXPECT_TRUE(st) << r.mode << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << r.mode;
      EXPECT_EQ(st.error().message(), want);
      EXPECT_TRUE(st.error().is(ErrInvalidRoute));
    }
  }
}

// A colon is accepted only as part of an IPv6 address, with or without brackets: "::1" passes,
// "host:8080" and the zoned "fe80::1%eth0" do not. Ports are tried at both edges, 1 and 65535
// against 0 and 65536. The save flag and the revision have to agree: true with 0 and false with 2
// are both refused.
TEST(ProxyConfigCheck, Table) {
  const std::string p = "invalid connection route: ";
  const std::vector<std::pair<ProxyConfig, std::string>> cases = {
      {proxy("http", "proxy.local", 1), ""},
      {proxy("SOCKS5", "10.0.0.1", 65535, true, 3, "user name is not examined: \n"), ""},
      {proxy("http", "[::1]", 8080), ""},
      {proxy("http", "::1", 8080), ""},
      {proxy("http", "[[fe80::1]]", 8080), ""},
      {proxy("ftp", "h", 1), p + "proxy scheme must be http or socks5"},
      {proxy("", "h", 1), p + "proxy scheme must be http or socks5"},
      {proxy("http", "", 1), p + "proxy host is invalid"},
      {proxy("http", "[]", 1), p + "proxy host is invalid"},
      {proxy("http", "a/b", 1), p + "proxy host is invalid"},
      {proxy("http", "a\\b", 1), p + "proxy host is invalid"},
      {proxy("http", "a b", 1), p + "proxy host is invalid"},
      {proxy("http", "a\tb", 1), p + "proxy host is invalid"},
      {proxy("http", "host:8080", 1), p + "proxy host is invalid"},
      {proxy("http", "fe80::1%eth0", 1), p + "proxy host is invalid"},
      {proxy("http", "h", 0), p + "proxy port must be between 1 and 65535"},
      {proxy("http", "h", 65536), p + "proxy port must be between 1 and 65535"},
      {proxy("http", "h", 1, false, -1), p + "proxy secret revision is invalid"},
      {proxy("http", "h", 1, true, 0), p + "saved proxy password has no revision"},
      {proxy("http", "h", 1, false, 2), p + "unsaved proxy password cannot have a revision"},
  };
  for (const auto& [cfg, want] : cases) {
    auto st = ValidateProxyConfig(cfg);
    if (want.empty()) {
      EXPECT_TRUE(st) << cfg.host << ": " << st.error().message();
    } else {
      // ASSERT leaves the whole test at this row, so later rows are not run after such a failure,
      // whereas the EXPECT checks let the loop go on.
      ASSERT_FALSE(st) << cfg.host;
      EXPECT_EQ(st.error().message(), want) << cfg.host;
    }
  }
}

// An IPv6 host needs brackets to keep its colons apart from the port, and one that already has
// them is not wrapped twice. The last line shows that address() only formats: port 0 is printed,
// not refused.
TEST(ProxyConfigAddress, BracketsIPv6Only) {
  EXPECT_EQ(proxy("http", "proxy.local", 3128).address(), "proxy.local:3128");
  EXPECT_EQ(proxy("http", "::1", 1080).address(), "[::1]:1080");
  EXPECT_EQ(proxy("http", "[::1]", 1080).address(), "[::1]:1080");
  EXPECT_EQ(proxy("http", "10.0.0.1", 0).address(), "10.0.0.1:0");
}

// Mode and scheme are lower-cased, but the host is only trimmed and keeps the case the user typed;
// folding the host is left to the fingerprint. A blank mode stays empty here, and turning it into
// "direct" is the job of NormalizeRouteWithDefault.
TEST(Normalize, TrimsAndLowerCases) {
  const RoutePolicy r =
      NormalizeRoutePolicy(route(" PROXY ", proxy(" Socks5 ", " Host.Example ", 9, true, 4, " user "), " id "));
  EXPECT_EQ(r.mode, "proxy");
  EXPECT_EQ(r.proxy.scheme, "socks5");
  EXPECT_EQ(r.proxy.host, "Host.Example");
  EXPECT_EQ(r.proxy.username, "user");
  EXPECT_EQ(r.proxy.port, 9);
  EXPECT_TRUE(r.proxy.savePassword);
  EXPECT_EQ(r.proxy.secretRevision, 4);
  EXPECT_EQ(r.bastionEntryId, "id");
  EXPECT_EQ(NormalizeRoutePolicy(route("  ")).mode, "");
}

// The leftover proxy and bastion have to be dropped together with the blank mode, since validation
// refuses a direct route that still carries either.
TEST(Normalize, EmptyModeBecomesPlainDirect) {
  const RoutePolicy r = NormalizeRouteWithDefault(route(" ", kHttp, kOther));
  EXPECT_EQ(r.mode, "direct");
  EXPECT_TRUE(r.proxy.isEmpty());
  EXPECT_TRUE(r.bastionEntryId.empty());
}

// Takes one server and one SSH entry through the modes. An inheriting server receives the
// launcher's route already normalised, so "HTTP" comes back as "http".
TEST(Resolve, ServerAndSSHRoutes) {
  Preferences prefs = DefaultPreferences();
  prefs.route = route(" Proxy ", proxy("HTTP", "launcher.proxy", 8080));

  Server server;
  server.id = kSelf;
  server.route = route("inherit");
  auto inherited = ResolveServerRoute(prefs, server);
  ASSERT_TRUE(inherited) << inherited.error().message();
  EXPECT_EQ(inherited->mode, "proxy");
  EXPECT_EQ(inherited->proxy.scheme, "http");
  EXPECT_EQ(inherited->proxy.host, "launcher.proxy");

  server.route = route("", kHttp);
  auto direct = ResolveServerRoute(prefs, server);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->mode, "direct");
  EXPECT_TRUE(direct->proxy.isEmpty());

  // The same bastion policy is refused for a server and accepted for an SSH entry further down, so
  // the two resolvers differ in whether they allow bastions.
  server.route = route("bastion", {}, kOther);
  auto bastion = ResolveServerRoute(prefs, server);
  ASSERT_FALSE(bastion);
  EXPECT_EQ(bastion.error().message(), "invalid connection route: this connection type cannot use a bastion");

  SSHEntry entry;
  entry.id = kSelf;
  entry.route = route("Bastion", {}, kOther);
  auto viaBastion = ResolveSSHRoute(prefs, entry);
  ASSERT_TRUE(viaBastion) << viaBastion.error().message();
  EXPECT_EQ(viaBastion->mode, "bastion");
  EXPECT_EQ(viaBastion->bastionEntryId, kOther);

  // Resolving passes on the entry's own id, so an entry that names itself as its bastion is caught
  // here too.
  entry.route = route("bastion", {}, kSelf);
  EXPECT_FALSE(ResolveSSHRoute(prefs, entry));
}

// The server's own route is fine, so the message has to come from the launcher's proxy with port
// 0. A broken launcher route therefore fails each server that inherits it instead of quietly
// falling back to direct.
TEST(Resolve, InheritFailsWithTheLauncherRouteError) {
  Preferences prefs = DefaultPreferences();
  prefs.route = route("proxy", proxy("http", "h", 0));
  Server server;
  server.route = route("inherit");
  auto got = ResolveServerRoute(prefs, server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid connection route: proxy port must be between 1 and 65535");

  // The launcher's route cannot itself inherit, which rules out a chain with no end.
  prefs.route = route("inherit");
  auto manager = ResolveManagerRoute(prefs);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().message(), "invalid connection route: manager route must be direct or proxy");

  // The default is applied before validation. Without that order the empty mode would be refused
  // and the stale proxy would be kept.
  prefs.route = route("", kHttp);
  auto defaulted = ResolveManagerRoute(prefs);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->mode, "direct");
  EXPECT_TRUE(defaulted->proxy.isEmpty());
}

TEST(RouteFingerprint, DirectRouteDigestsFifteenBytes) {
  // Seven fields, each ended by a newline: mode, scheme, host, port, user name, secret revision,
  // bastion id. "direct" and its newline take 7 bytes, the empty scheme and host 2, "0" for the
  // port 2, the empty user name 1, "0" for the revision 2 and the empty bastion id 1, which makes
  // 15. Empty fields keep their newline so that a value cannot slide into its neighbour's place.
  const std::string material = "direct\n\n\n0\n\n0\n\n";
  ASSERT_EQ(material.size(), 15u);
  EXPECT_EQ(RouteFingerprint(DefaultRoutePolicy()), sha256Hex(material));
  EXPECT_EQ(RouteFingerprint(DefaultRoutePolicy()).size(), 64u);
}

// The policy is normalised before hashing, and the host is also lower-cased, which
// NormalizeRoutePolicy alone does not do. The saved-password flag has no line of its own; 7 is the
// revision.
TEST(RouteFingerprint, ProxyMaterial) {
  const RoutePolicy r = route(" PROXY ", proxy(" HTTP ", " Proxy.Local ", 3128, true, 7, " bob "));
  EXPECT_EQ(RouteFingerprint(r), sha256Hex("proxy\nhttp\nproxy.local\n3128\nbob\n7\n\n"));
}

// Starts from one proxy route and changes one field per copy. A new secret revision must change
// the fingerprint, because that is the only trace a replaced password leaves in the policy. Host
// names ignore case, but user names do not, so "Bob" and "bob" are different routes.
TEST(RouteFingerprint, WhatChangesItAndWhatDoesNot) {
  const RoutePolicy base = route("proxy", proxy("http", "proxy.local", 3128, true, 1, "bob"));
  const std::string fp = RouteFingerprint(base);

  RoutePolicy hostCase = base;
  hostCase.proxy.host = "PROXY.Local";
  EXPECT_EQ(RouteFingerprint(hostCase), fp);

  RoutePolicy saveFlag = base;
  saveFlag.proxy.savePassword = false;
  EXPECT_EQ(RouteFingerprint(saveFlag), fp);

  RoutePolicy revision = base;
  revision.proxy.secretRevision = 2;
  EXPECT_NE(RouteFingerprint(revision), fp);

  RoutePolicy user = base;
  user.proxy.username = "Bob";
  EXPECT_NE(RouteFingerprint(user), fp);

  RoutePolicy port = base;
  port.proxy.port = 3129;
  EXPECT_NE(RouteFingerprint(port), fp);
}

// A bastion that itself goes through a proxy, which gives the fingerprint a second level to cover.
// The host is padded and in mixed case to show that it is normalised as well.
SSHEntry jumpHost() {
  SSHEntry b;
  b.id = kOther;
  b.host = " Jump.Example ";
  b.port = 22;
  b.username = "ops";
  b.authType = "password";
  b.hostKeyFingerprint = "SHA256:abc";
  b.route = route("proxy", proxy("socks5", "10.0.0.9", 1080));
  b.note = "not part of the route";
  return b;
}

TEST(RouteFingerprint, BastionMaterialRecursesIntoItsOwnRoute) {
  const SSHEntry jump = jumpHost();
  const RoutePolicy r = route("bastion", {}, kOther);
  const std::string inner = RouteFingerprint(jump.route);
  EXPECT_EQ(inner, sha256Hex("proxy\nsocks5\n10.0.0.9\n1080\n\n0\n\n"));
  // The usual seven lines come first, ending with the route's bastion id. The bastion entry
  // follows with its id, host, port, user name, authentication type and host key, which is why
  // kOther appears twice. The last item is the hex fingerprint of the bastion's own route, with no
  // newline after it.
  const std::string material =
      "bastion\n\n\n0\n\n0\n" + kOther + "\n" + kOther + "\njump.example\n22\nops\npassword\nSHA256:abc\n" + inner;
  EXPECT_EQ(RouteFingerprint(r, &jump), sha256Hex(material));
  // Without the entry the call still returns a digest, but a different one, so a caller comparing
  // fingerprints has to supply the bastion both times.
  EXPECT_NE(RouteFingerprint(r, &jump), RouteFingerprint(r));
}

// Only what affects the connection may count: note, name and the save flag leave the fingerprint
// alone, while the authentication type and host key change it.
TEST(RouteFingerprint, BastionChangesPropagate) {
  const SSHEntry jump = jumpHost();
  const RoutePolicy r = route("bastion", {}, kOther);
  const std::string fp = RouteFingerprint(r, &jump);

  SSHEntry noted = jump;
  noted.note = "changed";
  noted.name = "renamed";
  noted.saveSecret = !jump.saveSecret;
  EXPECT_EQ(RouteFingerprint(r, &noted), fp);

  SSHEntry hostCase = jump;
  hostCase.host = "JUMP.example";
  EXPECT_EQ(RouteFingerprint(r, &hostCase), fp);

  // The proxy port is not in the outer text itself. Moving from 1080 to 1081 changes the inner
  // fingerprint, and through it the outer one.
  SSHEntry rerouted = jump;
  rerouted.route.proxy.port = 1081;
  EXPECT_NE(RouteFingerprint(r, &rerouted), fp);

  SSHEntry rekeyed = jump;
  rekeyed.hostKeyFingerprint = "SHA256:abd";
  EXPECT_NE(RouteFingerprint(r, &rekeyed), fp);

  SSHEntry reauthed = jump;
  reauthed.authType = "private_key";
  EXPECT_NE(RouteFingerprint(r, &reauthed), fp);
}

}  // namespace
}  // namespace tavix::model
