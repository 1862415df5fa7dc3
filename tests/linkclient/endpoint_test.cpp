// Typed addresses, pinned identities and the management URL.
#include "linkclient/endpoint.h"

#include <gtest/gtest.h>

namespace tavix::linkclient {
namespace {

// 64 hex digits, the length of a SHA-256 value, in upper case so that it equals the normalized
// form without conversion.
constexpr std::string_view kFp = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// One row of the table: either the three result fields are compared or, when baseUrl is empty,
// only the error text.
struct AddressCase {
  std::string address;
  std::string baseUrl;  // empty: an error is expected
  std::string adminPath;
  std::string entryQuery;
  std::string error;
};

TEST(ParseAddress, Table) {
  const std::vector<AddressCase> cases = {
      {" 192.168.1.10 ", "http://192.168.1.10:19188", "/@admin", "", ""},
      {"192.168.1.10:8080", "http://192.168.1.10:8080", "/@admin", "", ""},
      {"https://192.168.1.10", "https://192.168.1.10:19188", "/@admin", "", ""},
      {"http://192.168.1.10", "http://192.168.1.10", "/@admin", "", ""},
      {"nas", "http://nas:19188", "/@admin", "", ""},
      {"LocalHost", "http://LocalHost:19188", "/@admin", "", ""},
      {"[::1]", "http://[::1]:19188", "/@admin", "", ""},
      {"[::1]:9000", "http://[::1]:9000", "/@admin", "", ""},
      {"https://[2001:db8::1]", "https://[2001:db8::1]:19188", "/@admin", "", ""},
      {"Tavix.Example.com", "https://Tavix.Example.com", "/@admin", "", ""},
      {"tavix.example.com:8443", "https://tavix.example.com:8443", "/@admin", "", ""},
      {"HTTPS://h.example.com/panel/", "https://h.example.com", "/panel", "", ""},
      {"h.example.com/panel?k=v", "https://h.example.com", "/panel", "k=v", ""},
      {"nas/x y", "http://nas:19188", "/x%20y", "", ""},
      {"", "", "", "", "server address is required"},
      {" \u3000 ", "", "", "", "server address is required"},
      {"ftp://h.example.com", "", "", "", "only HTTP and HTTPS are supported"},
      {"http://user:pw@h.example.com", "", "", "", "server address cannot contain a username or password"},
      {"http://@h.example.com", "", "", "", "server address cannot contain a username or password"},
      {"h.example.com#top", "", "", "", "server address cannot contain a fragment"},
      {"http://h.example.com/#", "", "", "", "server address cannot contain a fragment"},
      {"http://h.example.com/?a;b", "", "", "", "地址参数格式无效"},
      {"http://:8080", "", "", "", "server address is missing a host"},
      {"http://h.example.com:0", "", "", "", "server port is invalid"},
      {"h.example.com:65536", "", "", "", "server port is invalid"},
      {"http://h.example.com:", "", "", "", "server port is invalid"},
      {"http://h.example.com:8x", "", "", "", "server address format is invalid"},
      {"http://h.example.com/%zz", "", "", "", "server address format is invalid"},
      {"http://h.example.com/a/../b", "", "", "", "Tavix 管理路径无效"},
      {"http://h.example.com/%2e%2E/b", "", "", "", "Tavix 管理路径无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ep = ParseAddress(c.address);
    if (c.baseUrl.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->baseUrl, c.baseUrl);
    EXPECT_EQ(ep->adminPath, c.adminPath);
    EXPECT_EQ(ep->entryQuery, c.entryQuery);
    // Plain parsing sets no pin, not even for https addresses, and leaves the dialer empty.
    EXPECT_EQ(ep->tlsOrigin, "");
    EXPECT_EQ(ep->tlsFingerprint, "");
    EXPECT_FALSE(ep->dialContext);
  }
}

// One row: the three inputs, then either the expected pin or the expected error text.
struct PinCase {
  std::string address, origin, fingerprint;
  std::string wantOrigin;  // empty with wantError set: an error is expected
  std::string wantFingerprint;
  std::string wantError;
};

TEST(ParseAddressWithTLS, FingerprintsAndOrigins) {
  // The digits of kFp in lower case with a prefix and colons, so normalizing must give exactly fp.
  const std::string lowerColons =
      "sha256:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:"
      "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef";
  // A std::string, because the rows build variants with + and substr, and a string_view cannot be
  // joined with +.
  const std::string fp(kFp);
  const std::vector<PinCase> cases = {
      {"https://h.example.com", "", lowerColons, "https://h.example.com", fp, ""},
      {"https://h.example.com", "", "SHA-256:" + fp, "https://h.example.com", fp, ""},
      {"https://h.example.com", "", " " + fp.substr(0, 32) + " \t" + fp.substr(32), "https://h.example.com", fp, ""},
      {"https://H.Example.com:8443", "", fp, "https://h.example.com:8443", fp, ""},
      {"https://10.0.0.5", "", fp, "https://10.0.0.5:19188", fp, ""},
      {"https://h.example.com", "HTTPS://H.EXAMPLE.COM/", fp, "https://h.example.com", fp, ""},
      // An origin with a path is no origin; the address supplies it.
      {"https://h.example.com", "https://other.example.com/x", fp, "https://h.example.com", fp, ""},
      {"https://h.example.com", "", fp.substr(0, 63), "", "", "TLS fingerprint must be a SHA-256 hex value"},
      {"https://h.example.com", "", fp + "0", "", "", "TLS fingerprint must be a SHA-256 hex value"},
      {"https://h.example.com", "", "G" + fp.substr(1), "", "", "TLS fingerprint must be a SHA-256 hex value"},
      {"https://h.example.com", "https://other.example.com", fp, "", "",
       "TLS origin does not match the server address"},
      {"https://h.example.com:8443", "https://h.example.com", fp, "", "",
       "TLS origin does not match the server address"},
      {"https://h.example.com", "https://h.example.com", "", "", "",
       "TLS origin and fingerprint must be provided together"},
      {"http://h.example.com", "", fp, "", "", "TLS trust cannot be used with an HTTP address"},
      {"192.168.1.10", "https://192.168.1.10:19188", fp, "", "", "TLS trust cannot be used with an HTTP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " | " + c.origin + " | " + c.fingerprint);
    auto ep = ParseAddressWithTLS(c.address, c.origin, c.fingerprint);
    // Here the error text decides which kind of row it is, since a row that must fail leaves both
    // wanted pin fields empty.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->tlsOrigin, c.wantOrigin);
    EXPECT_EQ(ep->tlsFingerprint, c.wantFingerprint);
  }
}

// The length is not checked at this step, so short values such as ABCD pass through.
TEST(NormalizeFingerprint, StripsOnePrefixOfEachKindColonsAndBlanks) {
  EXPECT_EQ(NormalizeFingerprint(" sha256:ab:cd "), "ABCD");
  // SHA256: is stripped before SHA-256:, each at most once. In this order both go; in the reverse
  // order on the next line the inner SHA256 is no longer at the front when its turn comes, and
  // only its colon is removed.
  EXPECT_EQ(NormalizeFingerprint("SHA256:SHA-256:ab"), "AB");
  EXPECT_EQ(NormalizeFingerprint("SHA-256:SHA256:ab"), "SHA256AB");
  // Ideographic and no-break spaces count as blanks too, as they may come along with pasted text.
  EXPECT_EQ(NormalizeFingerprint("ab\u3000cd\u00a0ef"), "ABCDEF");
  EXPECT_EQ(NormalizeFingerprint(""), "");
}

// Anything else gives an empty string and not an error. That is why ParseAddressWithTLS treats an
// origin with a path as if none had been given.
TEST(NormalizeTLSOrigin, OnlyCleanHttpsOriginsCount) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" HTTPS://A.Example:8443 ", "https://a.example:8443"},
      {"https://a.example/", "https://a.example"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"https://a.example/x", ""},
      {"http://a.example", ""},
      {"https://u@a.example", ""},
      {"https://a.example?x=1", ""},
      {"https://a.example#f", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTLSOrigin(in), want) << in;
}

TEST(NormalizeEndpoint, ValidatesEachPartAndKeepsTheDialer) {
  bool called = false;
  // The test needs only a dialer that is set; nothing here awaits it.
  route::Dialer dialer = [&called](std::string, std::string,
                                   route::Deadline) -> boost::asio::awaitable<base::Result<route::Conn>> {
    called = true;
    co_return base::failMsg("unused");
  };
  // Each part arrives untidy: the base URL's path is dropped, panel/ gains a leading slash and
  // loses the trailing one, and the query loses its question mark. The host keeps its case in
  // baseUrl, but the origin derived from it is lower case.
  auto ep = normalizeEndpoint(" HTTPS://Host.Example:8443/ignored ", "panel/", "?a=1", "", "sha256:" + std::string(kFp),
                              dialer);
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->baseUrl, "https://Host.Example:8443");
  EXPECT_EQ(ep->adminPath, "/panel");
  EXPECT_EQ(ep->entryQuery, "a=1");
  EXPECT_EQ(ep->tlsOrigin, "https://host.example:8443");
  EXPECT_TRUE(ep->dialContext);

  // The first URL cannot be parsed, so the parser's own message is passed on. The others parse but
  // are not a plain http or https origin: wrong scheme, user name, query, fragment, or no host at
  // all.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://[::1", "parse base URL: missing ']' in host"},
      {"ftp://h", "invalid server base URL"},
      {"http://u@h", "invalid server base URL"},
      {"http://h?x=1", "invalid server base URL"},
      {"http://h#f", "invalid server base URL"},
      {"/relative", "invalid server base URL"},
  };
  for (const auto& [baseUrl, text] : bad) {
    auto r = normalizeEndpoint(baseUrl, "", "", "", "", nullptr);
    ASSERT_FALSE(r) << baseUrl;
    EXPECT_EQ(r.error().message(), text) << baseUrl;
  }
  // A path with .. is refused and not resolved to /b.
  auto badPath = normalizeEndpoint("http://h", "/a/../b", "", "", "", nullptr);
  ASSERT_FALSE(badPath);
  EXPECT_EQ(badPath.error().message(), "Tavix 管理路径无效");
  // A blank in the query is an error, whereas one in the path is escaped, as nas/x y shows in the
  // address table.
  auto badQuery = normalizeEndpoint("http://h", "", "a b", "", "", nullptr);
  ASSERT_FALSE(badQuery);
  EXPECT_EQ(badQuery.error().message(), "地址参数格式无效");
}

TEST(ManagementURL, JoinsAdminPathAndEntryQuery) {
  // The %20 must come out as it went in, neither decoded nor escaped a second time.
  auto ep = ParseAddress("h.example.com/panel?k=v&x=%20");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->managementURL(), "https://h.example.com/panel?k=v&x=%20");

  // Filled in by hand, without normalizeEndpoint, so managementURL itself has to supply /@admin
  // for an empty path and escape the blank in /my panel.
  Endpoint plain;
  plain.baseUrl = "http://nas:19188";
  plain.adminPath = "";
  EXPECT_EQ(plain.managementURL(), "http://nas:19188/@admin");
  plain.adminPath = "/my panel";
  EXPECT_EQ(plain.managementURL(), "http://nas:19188/my%20panel");
  // An unparsable join comes back as it is, without the query.
  Endpoint broken;
  broken.baseUrl = "http://[::1";
  broken.entryQuery = "k=v";
  EXPECT_EQ(broken.managementURL(), "http://[::1/@admin");
}

TEST(BaseUrlParts, DialAddressAndObservedOrigin) {
  // The host is held without brackets and in its original case. dialAddress puts the brackets back
  // and adds 443, the https default; observedOrigin lowers the case and leaves that default port
  // out.
  auto parts = splitBaseUrl("https://[2001:DB8::1]");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "2001:DB8::1");
  EXPECT_EQ(parts->dialAddress(), "[2001:DB8::1]:443");
  EXPECT_EQ(parts->observedOrigin(), "https://[2001:db8::1]");
  auto http = splitBaseUrl("http://Nas:19188");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->dialAddress(), "Nas:19188");
  // A plain http address has no TLS origin to report, so the result is empty.
  EXPECT_EQ(http->observedOrigin(), "");
}

}  // namespace
}  // namespace tavix::linkclient
