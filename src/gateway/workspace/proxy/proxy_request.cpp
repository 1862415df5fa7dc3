/*
 * Turns a page's request into the one that goes to the remote. parseProxyTarget prepares the base
 * URL, proxyTargetURL moves the request's path and query onto it, and rewriteProxyRequestHeaders
 * builds a fresh header set for that URL. The headers are copied through a drop list first and the
 * proxy's own values are set afterwards, so what the page sent under those names does not get
 * through unless a step puts it back on purpose. The URL must be ready before the headers, because
 * the cookie callback receives it.
 */
#include "gateway/workspace/proxy/proxy_request.h"

#include <boost/url/parse.hpp>
#include <vector>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_cookies.h"
#include "gateway/workspace/proxy/proxy_text.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

namespace urls = boost::urls;

// "/a/" and "/b" give "/a/b", as do "/a" and "b". An empty first part with "/b" gives "/b", and
// two empty parts give "/".
std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

}  // namespace

base::Result<ProxyTarget> parseProxyTarget(std::string_view baseUrl) {
  auto url = linkclient::parseHttpUrl(baseUrl);
  if (!url) return base::fail(base::Error::wrap("parse proxy target: ", url.error()));
  ProxyTarget t;
  t.url = std::move(*url);
  // Reads from t.url, since the parsed result has just been moved from.
  t.origin = t.url.scheme + "://" + t.url.hostPort;
  t.remoteHost = t.url.host;
  return t;
}

base::Result<linkclient::HttpUrl> proxyTargetURL(const ProxyTarget& target, std::string_view requestTarget) {
  // Only the path and query of the reference are used below. An absolute-form target's scheme and
  // host are ignored, and the request still goes to the session's remote.
  auto ref = urls::parse_uri_reference(requestTarget);
  if (!ref) return base::failMsg("parse request target: " + ref.error().message());
  linkclient::HttpUrl out = target.url;
  // The base URL's path is "/" when it has none; joining treats both alike.
  out.path = singleJoiningSlash(target.url.path == "/" ? std::string_view() : std::string_view(target.url.path),
                                ref->encoded_path());
  // The query stays percent-encoded, like the path, so escapes such as %2F reach the remote as the
  // page wrote them.
  const std::string requestQuery(ref->encoded_query());
  const std::string targetQuery = target.url.query;
  // "k=1" on the target and "a=2" on the request give "k=1&a=2"; when either is empty no "&" is
  // added.
  out.query =
      targetQuery.empty() || requestQuery.empty() ? targetQuery + requestQuery : targetQuery + "&" + requestQuery;
  out.hasQuery = !out.query.empty();
  // The text copied from the base URL no longer fits once path and query have changed, so it is
  // rebuilt last.
  out.text = out.scheme + "://" + out.hostPort + out.target();
  return out;
}

std::string rewritePrefix(std::string_view targetOrigin, std::string_view referer) {
  auto ref = urls::parse_uri_reference(referer);
  if (!ref) return std::string(targetOrigin) + "/";
  return onOrigin(targetOrigin, *ref);
}

beast::http::fields rewriteProxyRequestHeaders(const beast::http::request_header<>& in, const ProxyTarget& target,
                                               const linkclient::HttpUrl& url, const ProxyCredentials& credentials,
                                               const ProxyRequestContext& context, bool* askedGzip) {
  // Headers that belong to the page's connection or that the proxy writes
  // itself, and those the page's Connection header names.
  static constexpr std::string_view kDropped[] = {"connection",
                                                  "proxy-connection",
                                                  "keep-alive",
                                                  "proxy-authenticate",
                                                  "proxy-authorization",
                                                  "te",
                                                  "trailer",
                                                  "transfer-encoding",
                                                  "upgrade",
                                                  "host",
                                                  "content-length",
                                                  "expect",
                                                  "authorization",
                                                  "cookie",
                                                  "forwarded",
                                                  "x-forwarded-host",
                                                  "x-forwarded-proto",
                                                  "x-forwarded-for",
                                                  "origin",
                                                  "referer",
                                                  "accept-encoding"};
  // With "Connection: close, X-Foo" the page's X-Foo is meant for this connection alone, so it is
  // dropped along with the fixed names.
  const std::vector<std::string> named = connectionHeaderTokens(in);
  auto dropped = [&named](std::string_view name) {
    for (const auto d : kDropped)
      if (base::equalFoldAscii(d, name)) return true;
    for (const auto& d : named)
      if (base::equalFoldAscii(d, name)) return true;
    return false;
  };

  beast::http::fields out;
  std::string cookies;
  std::string forwardedFor;
  // Cookie and X-Forwarded-For are on the drop list, but their values are gathered here first to
  // be written again below. Repeated lines are merged: "a=1" and "b=2" become "a=1; b=2".
  for (const auto& f : in) {
    const std::string_view name = f.name_string();
    if (f.name() == beast::http::field::cookie) {
      if (!cookies.empty()) cookies += "; ";
      cookies += f.value();
    } else if (base::equalFoldAscii(f.name_string(), "X-Forwarded-For")) {
      if (!forwardedFor.empty()) forwardedFor += ", ";
      forwardedFor += f.value();
    }
    if (!dropped(name)) out.insert(f.name_string(), f.value());
  }

  // The loop dropped both headers as belonging to one connection; a handshake needs them again,
  // with the page's own Upgrade value.
  if (context.upgrade) {
    out.set(beast::http::field::connection, "Upgrade");
    out.set(beast::http::field::upgrade, in[beast::http::field::upgrade]);
  }
  // With an empty token no Authorization is sent at all, because the page's own was dropped in the
  // loop.
  if (credentials.bearer && !credentials.token.empty()) {
    out.set(beast::http::field::authorization, "Bearer " + credentials.token);
  }
  if (const std::string page = restoreProxyCookies(cookies, context.dropCookie, context.remoteCookies); !page.empty()) {
    out.set(beast::http::field::cookie, page);
  }
  // Runs after the page's cookies are set, so the callback finds them in the headers and must add
  // to them, not replace them.
  if (!credentials.bearer && credentials.applyCookies) credentials.applyCookies(url, out);

  // The address goes at the end of the chain the page sent. Without an address the header is left
  // out entirely, including the gathered chain.
  if (!context.clientAddress.empty()) {
    out.set("X-Forwarded-For",
            forwardedFor.empty() ? context.clientAddress : forwardedFor + ", " + context.clientAddress);
  }
  // Set even when the page sent no Origin, unlike Referer, which is sent only if the page had one.
  out.set(beast::http::field::origin, target.origin);
  if (const auto referer = in[beast::http::field::referer]; !referer.empty()) {
    out.set(beast::http::field::referer, rewritePrefix(target.origin, referer));
  }
  // A range would count bytes of the compressed form, and a HEAD answer has no body to inflate. In
  // these cases no Accept-Encoding is sent, since the page's own was dropped.
  const bool gzip =
      !context.upgrade && in.method() != beast::http::verb::head && in.find(beast::http::field::range) == in.end();
  if (gzip) out.set(beast::http::field::accept_encoding, "gzip");
  if (askedGzip) *askedGzip = gzip;
  return out;
}

// "%2Fa" becomes "/a": the digits 2 and 15 give 2 * 16 + 15 = 47, the slash. Decoding is a single
// pass, so "%2541" becomes "%41" and stops there, and "+" stays a plus.
std::string decodeURLPath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Both digits must lie within the text, so a "%" or "%4" at the end is copied as it stands.
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      const int hi = hexDigitValue(escaped[i + 1]);
      const int lo = hexDigitValue(escaped[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(escaped[i]);
  }
  return out;
}

}  // namespace tavix::gateway
