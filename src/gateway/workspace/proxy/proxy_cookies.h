// The remote's cookies on the way to the page and back. The local origin is
// plain HTTP, so secure-only and prefixed cookies would never be stored
// there: the proxy renames the prefixes and drops the secure attribute, and
// names them back on the way to the remote.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <mutex>
#include <set>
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

// The names (as the page holds them) of the cookies a remote has set through
// one session's proxy. Every session host is the same site, so a page on
// one of them can set cookies for the parent name that the browser then
// sends to all the others; only names the remote set itself go back to it.
class SessionCookieNames {
 public:
  // A remote that sets more names than this gets the later ones dropped.
  static constexpr size_t kMaxNames = 256;

  // Takes note of the names of an answer's (already rewritten) cookies.
  void noteSetCookies(const boost::beast::http::fields& header);
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

// The page's "Cookie" header value for the remote: renamed cookies get their
// prefixes back, and the cookie named `dropName` (the launcher's own access
// cookie of the session origin) is left out. With `setByRemote`, only the
// cookies it names go on, and only when the page sent their name once: a
// second cookie of the same name was planted by another page of the site.
std::string restoreProxyCookies(std::string_view cookieHeader, std::string_view dropName,
                                const SessionCookieNames* setByRemote = nullptr);

}  // namespace tavix::gateway
