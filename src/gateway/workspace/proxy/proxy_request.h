// A page's request as it goes on to the remote instance: the URL moved onto
// the remote's base URL, the session's credentials in place of the page's,
// and the headers that name the local origin turned toward the remote.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "linkclient/http_url.h"

namespace tavix::gateway {

// Where a session's proxy sends its requests.
struct ProxyTarget {
  linkclient::HttpUrl url;  // the base URL
  std::string origin;       // scheme "://" host[:port] as written in the base URL
  std::string remoteHost;   // host without port and brackets
};

// Fails with "parse proxy target: %w" when the base URL does not parse.
base::Result<ProxyTarget> parseProxyTarget(std::string_view baseUrl);

// The request target (origin or absolute form) moved onto the target: the
// path joined to the target's path with exactly one slash between them, the
// target's query (when it has one) before the request's, joined by "&".
base::Result<linkclient::HttpUrl> proxyTargetURL(const ProxyTarget& target, std::string_view requestTarget);

// The target origin followed by the referrer's escaped path and, when its
// query is not empty, "?" and the query; user information and fragment are
// dropped. A referrer that does not parse becomes the target origin and "/".
std::string rewritePrefix(std::string_view targetOrigin, std::string_view referer);

// How the session signs its requests.
struct ProxyCredentials {
  bool bearer = true;
  std::string token;
  // Cookie mode: adds the session's cookies for the URL to the headers.
  std::function<void(const linkclient::HttpUrl&, boost::beast::http::fields&)> applyCookies;
};

class SessionCookieNames;

struct ProxyRequestContext {
  std::string clientAddress;    // the page's address, added to X-Forwarded-For
  std::string_view dropCookie;  // the launcher's own cookie of the session origin
  // When set, only the page's cookies the remote set through this session.
  const SessionCookieNames* remoteCookies = nullptr;
  bool upgrade = false;  // a websocket handshake: Connection and Upgrade go on
};

// The headers of the request toward the remote, in this order of rules:
// hop-by-hop and framing headers dropped (the upgrade pair kept for a
// websocket handshake), "Authorization" replaced by the session's bearer
// token or dropped, the page's cookies (those the remote set, when the
// context names them) with their prefixes restored and the
// session's own added in cookie mode, forwarding headers replaced by
// "X-Forwarded-For", "Origin" set to the target origin, "Referer" moved
// onto it, and "Accept-Encoding" replaced by gzip where the proxy can
// inflate the answer (never for HEAD, ranges or upgrades). *askedGzip says
// whether it asked.
boost::beast::http::fields rewriteProxyRequestHeaders(const boost::beast::http::request_header<>& in,
                                                      const ProxyTarget& target, const linkclient::HttpUrl& url,
                                                      const ProxyCredentials& credentials,
                                                      const ProxyRequestContext& context, bool* askedGzip);

// Percent-decoding of a URL path; invalid escapes stay as they are.
std::string decodeURLPath(std::string_view escaped);

}  // namespace tavix::gateway
