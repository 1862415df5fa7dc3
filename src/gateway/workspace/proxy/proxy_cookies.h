// The remote's cookies on the way to the page and back. The local origin is
// plain HTTP, so secure-only and prefixed cookies would never be stored
// there: the proxy renames the prefixes and drops the secure attribute, and
// names them back on the way to the remote.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "linkclient/cookie_jar.h"

namespace tavix::gateway {

inline constexpr std::string_view kHostCookiePrefix = "__Host-";
inline constexpr std::string_view kSecureCookiePrefix = "__Secure-";
inline constexpr std::string_view kRenamedHostPrefix = "tavix_host_";
inline constexpr std::string_view kRenamedSecurePrefix = "tavix_secure_";

// "__Host-x" becomes "tavix_host_x" and "__Secure-x" "tavix_secure_x"
// (exact case); the domain goes, secure and partitioned are switched off,
// SameSite=None becomes Lax. Written back in the standard form.
std::string sanitizeProxyCookie(linkclient::SetCookie cookie);

// The answer's "Set-Cookie" lines rewritten by sanitizeProxyCookie; lines
// that do not parse are dropped.
void sanitizeSetCookieHeaders(boost::beast::http::fields& header);

// The page's "Cookie" header value for the remote: renamed cookies get their
// prefixes back, and the cookie named `dropName` (the launcher's own access
// cookie of the session origin) is left out.
std::string restoreProxyCookies(std::string_view cookieHeader, std::string_view dropName);

}  // namespace tavix::gateway
