// The proxy's rewriting rules as tables: policies and nonces, redirects and
// referrers, cookie names both ways, where the bootstrap goes, cache keys.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy.h"
#include "gateway/workspace/proxy/proxy_cookies.h"
#include "gateway/workspace/proxy/proxy_csp.h"
#include "gateway/workspace/proxy/proxy_html.h"
#include "gateway/workspace/proxy/proxy_request.h"
#include "gateway/workspace/proxy/proxy_response.h"
#include "gateway/workspace/static_cache/static_cache_names.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

// Checks, without sockets, the functions that rewrite headers, policies, cookies, HTML and cache
// names between a page on a local origin and a remote Tavix. Most tests walk a local table of
// inputs with exact expected outputs, and stream the input on a mismatch so that the failing row
// can be found. The tests share only this app origin and the script loader below, and build their
// own header fields, so their order does not matter. The origin here is the one the policy tests
// expect as the sole frame ancestor.
constexpr std::string_view kApp = "http://app.tavix.localhost:19788";

// The build's output of src/webui/bootstrap/workspace-bootstrap.js, which
// the launcher embeds.
std::string builtBootstrapScript() {
  // Binary mode keeps the bytes as built, since the element test compares the whole text. A file
  // that cannot be opened gives an empty string here rather than an error, so the caller has to
  // check for that.
  std::ifstream in(TAVIX_BINARY_DIR "/src/webui/bootstrap/workspace-bootstrap.js", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The function takes one policy. A frame-ancestors directive, in any letter case, ends up naming
// the app origin, a second one is dropped, and so are upgrade-insecure-requests and
// block-all-mixed-content. Other directives keep their spelling, and a policy without
// frame-ancestors does not gain one.
TEST(ProxyPolicy, CleaningKeepsTheLauncherAsTheOnlyFrame) {
  struct Case {
    std::string in, out;
  };
  // The third row covers the tidying: spaces around directives and the empty ones between
  // semicolons go, and two frame-ancestors in different case become one. The last row shows that a
  // policy may end up as an empty string.
  const Case cases[] = {
      {"default-src 'self'; frame-ancestors 'none'; upgrade-insecure-requests",
       "default-src 'self'; frame-ancestors http://app.tavix.localhost:19788"},
      {"frame-ancestors 'none'", "frame-ancestors http://app.tavix.localhost:19788"},
      {"  img-src data: ;;  Block-All-Mixed-Content; FRAME-ANCESTORS https://x; frame-ancestors *",
       "img-src data:; frame-ancestors http://app.tavix.localhost:19788"},
      {"Script-Src 'self'", "Script-Src 'self'"},
      {"upgrade-insecure-requests", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(removeFrameAncestors(c.in, kApp), c.out) << c.in;
  // Without an app origin there is nobody to name, so the directive is removed instead of
  // rewritten.
  EXPECT_EQ(removeFrameAncestors("default-src 'self'; frame-ancestors 'none'", ""), "default-src 'self'");
}

// The two functions belong together: the first decides whether a policy would block an inline
// script, the second changes a policy that does. Under CSP a hash, a nonce or 'strict-dynamic'
// makes browsers ignore 'unsafe-inline', which is why the third and fourth rows count as blocking
// although the keyword is there.
TEST(ProxyPolicy, InlineScriptsAndNonces) {
  struct Case {
    std::string policy;
    bool allowsInline;
    std::string withNonce;  // addCSPNonce(policy, "N")
  };
  // A policy with neither script-src nor default-src, such as "img-src 'self'", puts no limit on
  // scripts. Where only default-src governs them, a script-src is appended with copies of its
  // sources, and default-src itself stays as it was. 'none' is not copied because it has a meaning
  // only as the sole source: "default-src 'none'" gains "script-src 'nonce-N'".
  const Case cases[] = {
      {"script-src 'self'", false, "script-src 'self' 'nonce-N'"},
      {"script-src 'self' 'unsafe-inline'", true, ""},
      {"script-src 'self' 'unsafe-inline' 'sha256-abc='", false,
       "script-src 'self' 'unsafe-inline' 'sha256-abc=' 'nonce-N'"},
      {"script-src 'unsafe-inline' 'strict-dynamic'", false, "script-src 'unsafe-inline' 'strict-dynamic' 'nonce-N'"},
      {"img-src 'self'", true, ""},
      // Scripts governed by default-src: the policy's own sources stay.
      {"default-src 'self' https://cdn.example; img-src *", false,
       "default-src 'self' https://cdn.example; img-src *; script-src 'self' https://cdn.example 'nonce-N'"},
      {"default-src 'none'", false, "default-src 'none'; script-src 'nonce-N'"},
      // script-src-elem governs script elements; both get the nonce.
      {"script-src 'unsafe-inline'; script-src-elem 'self'", false,
       "script-src 'unsafe-inline' 'nonce-N'; script-src-elem 'self' 'nonce-N'"},
      {"default-src 'self'; script-src 'unsafe-inline'", true, ""},
      {"default-src 'self'; SCRIPT-SRC https://a", false, "default-src 'self'; SCRIPT-SRC https://a 'nonce-N'"},
      {"script-src", false, "script-src 'nonce-N'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cspAllowsInlineScripts(c.policy), c.allowsInline) << c.policy;
    // Rows that allow inline scripts leave withNonce empty because it is not looked at for them.
    if (!c.allowsInline) {
      EXPECT_EQ(addCSPNonce(c.policy, "N"), c.withNonce) << c.policy;
    }
  }
}

// The calls run in order: clean the lines, ask whether a policy blocks inline scripts, then add
// the nonce. The result is compared as a list, so the number and order of the header lines count
// as well as their text.
TEST(ProxyPolicy, EveryPolicyLineIsCleanedAndGetsTheNonce) {
  beast::http::fields h;
  h.insert(kContentSecurityPolicy, "default-src 'self'; frame-ancestors 'none'");
  // A comma separates policies within one header value, so this line holds two of them, and they
  // are expected back as two lines. Each is judged by itself: the first admits inline scripts and
  // the second says nothing about scripts.
  h.insert(kContentSecurityPolicy, "script-src 'self' 'unsafe-inline', img-src *; upgrade-insecure-requests");
  // Cleaning leaves nothing of this policy, and since other policies remain, no empty line is
  // expected for it.
  h.insert(kContentSecurityPolicy, "upgrade-insecure-requests");
  // This is a different header name and must come through as it was, even with a frame-ancestors
  // inside.
  h.insert("Content-Security-Policy-Report-Only", "frame-ancestors 'none'");
  cleanContentSecurityPolicies(h, kApp);
  // One blocking policy is enough to need a nonce, because a browser enforces all the policies
  // together.
  ASSERT_TRUE(policiesNeedNonce(h));
  addNonceToPolicies(h, "N");
  std::vector<std::string> lines;
  // Indexing by name would show just the first line, so the whole range of equal names is walked.
  auto [a, b] = h.equal_range(kContentSecurityPolicy);
  for (auto it = a; it != b; ++it) lines.emplace_back(it->value());
  const std::vector<std::string> want = {
      "default-src 'self'; frame-ancestors http://app.tavix.localhost:19788; script-src 'self' 'nonce-N'",
      // A policy that admits inline scripts is left alone: a nonce would
      // switch 'unsafe-inline' off for the page's own inline scripts.
      "script-src 'self' 'unsafe-inline'",
      "img-src *",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(h["Content-Security-Policy-Report-Only"], "frame-ancestors 'none'");

  // Here the one policy cleans to nothing. The header then stays as a single line with an empty
  // value, unlike above, and an empty policy does not ask for a nonce.
  beast::http::fields onlyUpgrade;
  onlyUpgrade.insert(kContentSecurityPolicy, "upgrade-insecure-requests");
  cleanContentSecurityPolicies(onlyUpgrade, kApp);
  EXPECT_EQ(std::distance(onlyUpgrade.begin(), onlyUpgrade.end()), 1);
  EXPECT_EQ(onlyUpgrade[kContentSecurityPolicy], "");
  EXPECT_FALSE(policiesNeedNonce(onlyUpgrade));
}

// A redirect is moved to the local origin only when it points at the target itself, while a
// referrer is moved to the target whatever host it names.
TEST(ProxyRewrite, RedirectsAndReferrers) {
  // Mixed case on purpose: the rows below spell the host in lower and upper case and must still
  // match.
  const std::string target = "https://Tavix.Example:8443";
  const std::string local = "http://s0123.tavix.localhost:19788";
  struct Case {
    std::string location, out;
  };
  // Scheme, host and port all have to match, the first two without regard to case. Path and query
  // keep their escapes, so "%2F" is not turned into a slash, while the fragment and a bare "?" are
  // dropped. A relative location stays, since the browser resolves it against the local origin
  // anyway.
  const Case redirects[] = {
      {"https://tavix.example:8443/@admin/a%20b?x=1&y=%2F#frag", local + "/@admin/a%20b?x=1&y=%2F"},
      {"HTTPS://TAVIX.EXAMPLE:8443/", local + "/"},
      {"https://tavix.example:8443", local},
      {"https://tavix.example:8443/p?", local + "/p"},
      {"/relative?x=1", "/relative?x=1"},
      {"next", "next"},
      {"https://other.example:8443/p", "https://other.example:8443/p"},
      {"https://tavix.example/p", "https://tavix.example/p"},  // another port
      {"http://tavix.example:8443/p", "http://tavix.example:8443/p"},
      {"https://tavix.example:8443/%zz", "https://tavix.example:8443/%zz"},  // does not parse
  };
  for (const auto& c : redirects) EXPECT_EQ(rewriteRedirect(c.location, target, local), c.out) << c.location;

  // The location field holds the Referer value here. Only path and query survive, so user info,
  // host and fragment go. A value without a path gives the bare target, and one that does not
  // parse gives the target with "/".
  const Case referrers[] = {
      {local + "/@admin/page%20one?tab=2#top", target + "/@admin/page%20one?tab=2"},
      {"http://user:pw@elsewhere.example/x", target + "/x"},
      {"http://s.tavix.localhost:1", target},
      {"/only/path?", target + "/only/path"},
      {"http://bad host/", target + "/"},
  };
  for (const auto& c : referrers) EXPECT_EQ(rewritePrefix(target, c.location), c.out) << c.location;
}

TEST(ProxyRewrite, TargetURLJoinsPathAndQuery) {
  // An IPv6 address shows the two host forms: the origin and the host with port keep the brackets,
  // while remoteHost is the bare "::1".
  auto target = parseProxyTarget("https://[::1]:9443");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->origin, "https://[::1]:9443");
  EXPECT_EQ(target->remoteHost, "::1");
  struct Case {
    std::string requestTarget, url;
  };
  const Case cases[] = {
      {"/@admin/x%2Fy?a=1&b", "https://[::1]:9443/@admin/x%2Fy?a=1&b"},
      {"/", "https://[::1]:9443/"},
      {"/p?", "https://[::1]:9443/p"},
      {"http://s1.tavix.localhost:1/abs?q", "https://[::1]:9443/abs?q"},
  };
  for (const auto& c : cases) {
    auto url = proxyTargetURL(*target, c.requestTarget);
    ASSERT_TRUE(url) << c.requestTarget;
    EXPECT_EQ(url->text, c.url) << c.requestTarget;
    EXPECT_EQ(url->hostPort, "[::1]:9443");
  }
  auto bad = parseProxyTarget("not a url");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, and the detail after it is left open.
  EXPECT_TRUE(base::startsWith(bad.error().message(), "parse proxy target: ")) << bad.error().message();
}

// One incoming header is rewritten three times: with a bearer token, with a cookie jar, and as an
// upgrade. It is altered between the passes rather than rebuilt, so what an earlier pass set is
// still there in the later ones.
TEST(ProxyRewrite, RequestHeadersCarryTheSessionNotThePage) {
  auto target = parseProxyTarget("https://remote.example:8443");
  ASSERT_TRUE(target);
  beast::http::request_header<> in;
  in.method(beast::http::verb::get);
  in.target("/x");
  in.set(beast::http::field::host, "s1.tavix.localhost:19788");
  // The page's own credentials, which the bearer token has to replace and cookie mode has to drop.
  in.set(beast::http::field::authorization, "Basic cGFnZQ==");
  // Cookies arrive in two header lines and are expected as one, joined with "; ", under their
  // remote names and without the cookie named by dropCookie.
  in.insert(beast::http::field::cookie, "tavix_session_access=secret; tavix_host_sid=abc");
  in.insert(beast::http::field::cookie, "tavix_secure_t=1; plain=2");
  // Connection makes X-Hop a header for this hop alone, so both have to go although X-Hop is not a
  // known hop header.
  in.set(beast::http::field::connection, "keep-alive, X-Hop");
  in.set("X-Hop", "drop me");
  // This is the one forwarding header that goes on, with the client address appended.
  // X-Forwarded-Host and Forwarded are dropped.
  in.set("X-Forwarded-For", "10.0.0.1");
  in.set("X-Forwarded-Host", "evil");
  in.set(beast::http::field::forwarded, "for=evil");
  in.set(beast::http::field::referer, "http://s1.tavix.localhost:19788/a?b=c");
  in.set(beast::http::field::accept_encoding, "br");
  in.set(beast::http::field::expect, "100-continue");
  in.set("X-Kept", "yes");

  auto url = proxyTargetURL(*target, "/x");
  ASSERT_TRUE(url);
  ProxyRequestContext ctx;
  ctx.clientAddress = "127.0.0.1";
  ctx.dropCookie = "tavix_session_access";
  // Set by the call: true when the proxy itself asked the remote for gzip.
  bool gzip = false;

  // The flag selects bearer mode, where the token is sent and no callback is needed.
  ProxyCredentials bearer{true, "tok", nullptr};
  auto out = rewriteProxyRequestHeaders(in, *target, *url, bearer, ctx, &gzip);
  EXPECT_EQ(out[beast::http::field::authorization], "Bearer tok");
  EXPECT_EQ(out[beast::http::field::cookie], "__Host-sid=abc; __Secure-t=1; plain=2");
  EXPECT_EQ(out[beast::http::field::origin], "https://remote.example:8443");
  EXPECT_EQ(out[beast::http::field::referer], "https://remote.example:8443/a?b=c");
  EXPECT_EQ(out["X-Forwarded-For"], "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(out[beast::http::field::accept_encoding], "gzip");
  EXPECT_TRUE(gzip);
  EXPECT_EQ(out["X-Kept"], "yes");
  // Compared with end() because indexing gives an empty value for a missing header too, and these
  // must be absent.
  for (std::string_view gone : {"X-Forwarded-Host", "Forwarded", "Connection", "X-Hop", "Expect", "Host"})
    EXPECT_EQ(out.find(gone), out.end()) << gone;

  // In cookie mode the callback gets the target URL and the outgoing headers, and the token is not
  // sent. It appends to the Cookie value it finds, so the page's cookies must already be in place
  // when it runs.
  ProxyCredentials cookieMode{false, "tok", [](const linkclient::HttpUrl& u, beast::http::fields& h) {
                                EXPECT_EQ(u.text, "https://remote.example:8443/x");
                                h.set(beast::http::field::cookie,
                                      std::string(h[beast::http::field::cookie]) + "; tavix_session=jar");
                              }};
  in.set(beast::http::field::range, "bytes=0-1");
  out = rewriteProxyRequestHeaders(in, *target, *url, cookieMode, ctx, &gzip);
  EXPECT_EQ(out.find(beast::http::field::authorization), out.end());
  EXPECT_EQ(out[beast::http::field::cookie], "__Host-sid=abc; __Secure-t=1; plain=2; tavix_session=jar");
  EXPECT_EQ(out.find(beast::http::field::accept_encoding), out.end());  // ranges are asked for as they are
  EXPECT_FALSE(gzip);

  // Upgrade and Connection are hop headers and would normally be removed. With ctx.upgrade set
  // they are kept for the handshake, and no gzip is asked for.
  in.set(beast::http::field::upgrade, "websocket");
  in.set(beast::http::field::connection, "Upgrade");
  ctx.upgrade = true;
  out = rewriteProxyRequestHeaders(in, *target, *url, bearer, ctx, &gzip);
  EXPECT_EQ(out[beast::http::field::connection], "Upgrade");
  EXPECT_EQ(out[beast::http::field::upgrade], "websocket");
  EXPECT_FALSE(gzip);
}

// Browsers take the __Host- and __Secure- prefixes only together with Secure, which is stripped
// for the plain http local origin. The names are therefore changed to tavix_host_ and
// tavix_secure_, and changed back when the page returns the cookies.
TEST(ProxyCookies, RenamedOnTheWayOutAndBackOnTheWayIn) {
  struct Case {
    std::string setCookie, out;
  };
  // Secure, Domain, Partitioned and Priority are dropped, while Path, HttpOnly and Max-Age stay.
  // SameSite=None becomes Lax, because None needs Secure as well. Strict and Lax are left alone.
  const Case cases[] = {
      {"__Host-sid=abc; Path=/; Secure; HttpOnly; SameSite=None", "tavix_host_sid=abc; Path=/; HttpOnly; SameSite=Lax"},
      {"__Secure-t=1; Domain=remote.example; Secure; Partitioned; Max-Age=60", "tavix_secure_t=1; Max-Age=60"},
      {"__host-x=1; SameSite=Strict", "__host-x=1; SameSite=Strict"},  // the prefix is exact case
      {"plain=2; Path=/a; SameSite=Lax; Priority=High", "plain=2; Path=/a; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    auto parsed = linkclient::parseSetCookie(c.setCookie);
    ASSERT_TRUE(parsed) << c.setCookie;
    EXPECT_EQ(sanitizeProxyCookie(*parsed), c.out) << c.setCookie;
  }

  beast::http::fields h;
  h.insert(beast::http::field::set_cookie, "__Host-a=1; Secure");
  // A line that does not parse is dropped without harming the others.
  h.insert(beast::http::field::set_cookie, "no equals sign");
  sanitizeSetCookieHeaders(h);
  std::vector<std::string> lines;
  auto [a, b] = h.equal_range(beast::http::field::set_cookie);
  for (auto it = a; it != b; ++it) lines.emplace_back(it->value());
  EXPECT_EQ(lines, std::vector<std::string>{"tavix_host_a=1"});
  // When the only line does not parse, the header disappears entirely and the old value does not
  // stay behind.
  beast::http::fields unparsable;
  unparsable.insert(beast::http::field::set_cookie, "=novalue");
  sanitizeSetCookieHeaders(unparsable);
  EXPECT_EQ(unparsable.count(beast::http::field::set_cookie), 0u);

  // A missing space after a semicolon is accepted and written back as "; ". A name ends at the
  // first "=", so "x=y" survives as a value, and a piece without "=" is passed on.
  EXPECT_EQ(restoreProxyCookies("tavix_host_sid=abc;tavix_session_access=k; tavix_secure_t=x=y; other",
                                "tavix_session_access"),
            "__Host-sid=abc; __Secure-t=x=y; other");
  // If the dropped cookie was the only one, the result is empty.
  EXPECT_EQ(restoreProxyCookies("tavix_session_access=k", "tavix_session_access"), "");
}

// The place is chosen in three steps: behind the first complete opening body tag, else before the
// last closing one, else at the end of the text. Tag names match in any case, and a longer name
// such as "bodyx" does not count.
TEST(ProxyHTML, BootstrapGoesRightAfterTheOpeningBodyTag) {
  const std::string s = "<S>";
  struct Case {
    std::string html, out;
  };
  // In "<p>a</body>b</body>c" there is no opening tag, so the last closing tag decides and the
  // script goes in at offset 12. "<body" without its ">" is not a complete tag, which leaves the
  // end of the text.
  const Case cases[] = {
      {"<html><BODY class=\"x\" data-a='1'>hi</body></html>", "<html><BODY class=\"x\" data-a='1'><S>hi</body></html>"},
      {"<body>a</body>", "<body><S>a</body>"},
      {"<bodyx><p>no body tag</p></BODY></html>", "<bodyx><p>no body tag</p><S></BODY></html>"},
      {"<p>a</body>b</body>c", "<p>a</body>b<S></body>c"},
      {"<p>no tags at all", "<p>no tags at all<S>"},
      {"<body", "<body<S>"},
      {"<body\n>x", "<body\n><S>x"},
      {"", "<S>"},
  };
  for (const auto& c : cases) EXPECT_EQ(insertAfterOpeningBody(c.html, s), c.out) << c.html;

  // A large page without a body tag: one pass, no backtracking.
  std::string big(4 * 1024 * 1024, '<');
  EXPECT_EQ(bodyInsertionPoint(big), big.size());
  std::string many;
  // A million bytes of tags that are begun but not closed. A search that ran on to the end from
  // each of them would take time growing with the square of the size.
  for (int i = 0; i < 200000; ++i) many += "<body";
  EXPECT_EQ(bodyInsertionPoint(many), many.size());
}

TEST(ProxyHTML, ScriptElementAndJsonAreSafe) {
  EXPECT_EQ(htmlSafeJsonString("a</script><b>&\xE2\x80\xA8\xE2\x80\xA9\""),
            "\"a\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028\\u2029\\\"\"");
  // The program is the bootstrap script as built from its source file.
  const std::string program = builtBootstrapScript();
  // The loader returns an empty string for a missing file, and the comparisons below would then
  // say nothing about the script.
  ASSERT_FALSE(program.empty());
  // The host is given with spaces around it and is expected trimmed.
  const std::string withNonce = workspaceBootstrapElement("Tm9uY2U", " host.example ");
  EXPECT_EQ(withNonce,
            "<script nonce=\"Tm9uY2U\" data-tavix-workspace-ready>window.TAVIX_REMOTE_HOST=\"host.example\";" +
                program + "</script>");
  EXPECT_NE(withNonce.find("tavix-workspace-ready"), std::string::npos);
  EXPECT_NE(withNonce.find("tavix-resume-repaint-ready"), std::string::npos);
  // An empty nonce leaves the attribute out, and a host that is blank after trimming leaves the
  // assignment out.
  const std::string plain = workspaceBootstrapElement("", "  ");
  EXPECT_EQ(plain, "<script data-tavix-workspace-ready>" + program + "</script>");
  EXPECT_TRUE(base::startsWith(program, "(()=>{")) << program;
  // Nothing inside may close the element early.
  EXPECT_EQ(plain.find("</script>"), plain.size() - 9);

  base::SystemRandom random;
  auto nonce = workspaceReadyNonce(random);
  ASSERT_TRUE(nonce);
  // The length is fixed, and the session test relies on it to cut the nonce out of a policy.
  EXPECT_EQ(nonce->size(), 24u);
  // The nonce is placed unescaped both in a quoted attribute and in a policy source, so none of
  // these characters may occur.
  EXPECT_EQ(nonce->find_first_of("=\"<>' "), std::string::npos);

  // Both arguments contain markup and quotes, and must appear as entities in the page.
  const std::string page = proxyErrorPage("<srv & 'x'>", "dial \"tcp\": <refused>");
  EXPECT_NE(page.find("&lt;srv &amp; &#39;x&#39;&gt; 无法连接"), std::string::npos);
  EXPECT_NE(page.find("dial &#34;tcp&#34;: &lt;refused&gt;"), std::string::npos);
  EXPECT_NE(page.find("远程 Tavix 未响应。请返回管理器并重新连接此 Tavix。"), std::string::npos);
  EXPECT_EQ(page.find("data-tavix-workspace-ready"), std::string::npos);

  // Case and parameters are ignored, but the type must match as a whole: "text/html-sandboxed"
  // merely begins the same way.
  EXPECT_TRUE(isHTMLMediaType("Text/HTML; charset=utf-8"));
  EXPECT_TRUE(isHTMLMediaType("text/html"));
  EXPECT_FALSE(isHTMLMediaType("text/html-sandboxed"));
  EXPECT_FALSE(isHTMLMediaType("application/xhtml+xml"));
}

TEST(ProxyResponse, CachePolicyAndSharing) {
  struct Case {
    std::string method, path, query;
    unsigned status;
    std::string cacheControl;  // "" = the remote's "remote" value stays
    bool pragmaKept;
  };
  // Static files are known by extension in any case, and only a non-empty v counts as a version:
  // "v=&x=1" gives one day, while "x=1&v=2&v=" gives a year because one of its v values is set.
  // The 404 and the HEAD on static paths keep what the remote said.
  const Case cases[] = {
      {"GET", "/@admin/", "", 200, "no-store, max-age=0", false},
      {"POST", "/api/x.json", "", 200, "no-store, max-age=0", false},
      {"GET", "/a/app.JS", "v=3", 200, "private, max-age=31536000, immutable", false},
      {"GET", "/a/app.css", "v=&x=1", 200, "private, max-age=86400", false},
      {"GET", "/a/app.css", "x=1&v=2&v=", 200, "private, max-age=31536000, immutable", false},
      {"GET", "/a/missing.png", "", 404, "", true},
      {"HEAD", "/a/app.js", "", 200, "", true},
  };
  for (const auto& c : cases) {
    beast::http::fields h;
    // Both headers start with a recognisable value, which shows afterwards whether the policy
    // wrote over it or left it.
    h.set(beast::http::field::cache_control, "remote");
    h.set(beast::http::field::pragma, "remote");
    applyProxyCachePolicy(h, c.method, c.path, c.query, c.status);
    EXPECT_EQ(h[beast::http::field::cache_control], c.cacheControl.empty() ? "remote" : c.cacheControl) << c.path;
    EXPECT_EQ(h.find(beast::http::field::pragma) != h.end() && h[beast::http::field::pragma] == "remote", c.pragmaKept)
        << c.path;
  }

  auto shared = [](std::vector<std::pair<std::string, std::string>> headers) {
    beast::http::fields h;
    // Insert keeps repeated names as separate lines, which the case with two Cache-Control headers
    // needs.
    for (auto& [k, v] : headers) h.insert(k, v);
    return proxyAnswerMayBeShared(h);
  };
  EXPECT_TRUE(shared({{"Cache-Control", "public, max-age=60"}}));
  // Sharing is the default. It is refused for no-store or private in one of the Cache-Control
  // lines, whatever the case and even with an argument, and for a Set-Cookie.
  EXPECT_TRUE(shared({}));
  EXPECT_FALSE(shared({{"Cache-Control", "max-age=60, No-Store"}}));
  EXPECT_FALSE(shared({{"Cache-Control", "public"}, {"Cache-Control", "private=\"x\""}}));
  EXPECT_FALSE(shared({{"Set-Cookie", "a=1"}}));

  beast::http::fields answer;
  // This and the next two headers speak for the remote's own origin, while the browser sees the
  // answer on the local one. DENY would also keep the launcher from framing the page.
  answer.set("X-Frame-Options", "DENY");
  answer.set(beast::http::field::strict_transport_security, "max-age=1");
  answer.set("Clear-Site-Data", "\"*\"");
  // The remote's choice is replaced, not just filled in when it is absent.
  answer.set("Referrer-Policy", "unsafe-url");
  answer.set(beast::http::field::location, "https://r.example/x");
  sanitizeProxyResponse(answer, "https://r.example", "http://s1.tavix.localhost:1", kApp);
  EXPECT_EQ(answer.find("X-Frame-Options"), answer.end());
  EXPECT_EQ(answer.find(beast::http::field::strict_transport_security), answer.end());
  EXPECT_EQ(answer.find("Clear-Site-Data"), answer.end());
  EXPECT_EQ(answer["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(answer[beast::http::field::location], "http://s1.tavix.localhost:1/x");
}

TEST(ProxyResponse, HopHeadersLeaveAndTheRestKeepsItsOrder) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    bool upgrade;
    Headers in;
    Headers out;
  };
  // The first row cuts 14 headers down to 3. Both spellings of X-Hop go because Connection names
  // it, and Content-Length goes too. Repeated headers that stay keep their order.
  const Case cases[] = {
      {false,
       {{"Content-Type", "text/plain"},
        {"Connection", "keep-alive, X-Hop"},
        {"x-hop", "1"},
        {"Keep-Alive", "timeout=5"},
        {"X-Kept", "a"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", "5"},
        {"X-HOP", "2"},
        {"Trailer", "X-T"},
        {"TE", "trailers"},
        {"Proxy-Connection", "close"},
        {"Proxy-Authenticate", "Basic"},
        {"Upgrade", "websocket"},
        {"X-Kept", "b"}},
       {{"Content-Type", "text/plain"}, {"X-Kept", "a"}, {"X-Kept", "b"}}},
      // An upgrade keeps Upgrade, also when Connection names it.
      {true,
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", "k"}},
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", "k"}}},
      // Two Connection headers, tokens with spaces and empty ones.
      {false,
       {{"Connection", " , A-One "}, {"A-One", "x"}, {"Connection", "b-two,"}, {"B-Two", "y"}, {"Date", "d"}},
       {{"Date", "d"}}},
      {false, {}, {}},
  };
  for (const auto& c : cases) {
    beast::http::fields h;
    for (const auto& [k, v] : c.in) h.insert(k, v);
    removeProxyHopHeaders(h, c.upgrade);
    Headers got;
    // Names are read back as text, so their spelling is compared along with values and order.
    for (const auto& f : h) got.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The rows have no name, so the number of input headers tells them apart.
    EXPECT_EQ(got, c.out) << "case with " << c.in.size() << " headers";
  }
}

// A namespace is made from server id and version, so two servers on the same version do not share
// files, and a new version starts afresh.
TEST(ProxyCacheKeys, NamespacesKeepServersApart) {
  const std::string a = sessionStaticCacheNamespace("0123456789abcdef0123456789abcdef", "1.2.3");
  const std::string b = sessionStaticCacheNamespace("fedcba9876543210fedcba9876543210", "1.2.3");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, newStaticCacheNamespace("1.2.3"));
  // The version is trimmed first, so stray spaces do not split the cache.
  EXPECT_EQ(a, sessionStaticCacheNamespace("0123456789abcdef0123456789abcdef", " 1.2.3 "));
  EXPECT_NE(a, sessionStaticCacheNamespace("0123456789abcdef0123456789abcdef", "1.2.4"));
  // A blank version gives an empty namespace instead of one that unknown versions would share.
  EXPECT_EQ(sessionStaticCacheNamespace("0123456789abcdef0123456789abcdef", " \t"), "");
  // A namespace and a key made this way must be accepted as parts of a file path.
  EXPECT_TRUE(filePath("/root", a, staticCacheKey("/a.js", "")));

  // Keys follow the URL that goes to the remote, query order aside.
  EXPECT_EQ(staticCacheKey("/a.js", "b=2&a=1"), staticCacheKey("/a.js", "a=1&b=2"));
  // The key depends on the input alone, so a later request finds the same file.
  EXPECT_EQ(staticCacheKey("/a.js", ""), staticCacheKey("/a.js", ""));
  EXPECT_NE(staticCacheKey("/a.js", "v=1"), staticCacheKey("/a.js", "v=2"));
  EXPECT_NE(staticCacheKey("/a.js", ""), staticCacheKey("/b.js", ""));
}

}  // namespace
}  // namespace tavix::gateway
