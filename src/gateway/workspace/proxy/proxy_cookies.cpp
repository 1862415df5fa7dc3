#include "gateway/workspace/proxy/proxy_cookies.h"

#include <vector>

#include "base/text.h"

namespace tavix::gateway {

namespace beast = boost::beast;

std::string sanitizeProxyCookie(linkclient::SetCookie cookie) {
  if (base::startsWith(cookie.name, kHostCookiePrefix)) {
    cookie.name = std::string(kRenamedHostPrefix) + cookie.name.substr(kHostCookiePrefix.size());
  } else if (base::startsWith(cookie.name, kSecureCookiePrefix)) {
    cookie.name = std::string(kRenamedSecurePrefix) + cookie.name.substr(kSecureCookiePrefix.size());
  }
  cookie.domain.clear();
  cookie.secure = false;
  cookie.partitioned = false;
  if (cookie.sameSite == linkclient::SameSite::None) cookie.sameSite = linkclient::SameSite::Lax;
  return cookie.serialize();
}

void sanitizeSetCookieHeaders(beast::http::fields& header) {
  std::vector<std::string> rewritten;
  auto [first, last] = header.equal_range(beast::http::field::set_cookie);
  for (auto it = first; it != last; ++it) {
    if (auto c = linkclient::parseSetCookie(it->value())) rewritten.push_back(sanitizeProxyCookie(std::move(*c)));
  }
  // A line that does not parse is dropped: passed on as it was, the browser
  // might read it in a way this rewrite never saw (a domain, Secure).
  header.erase(beast::http::field::set_cookie);
  for (const auto& line : rewritten) header.insert(beast::http::field::set_cookie, line);
}

std::string restoreProxyCookies(std::string_view cookieHeader, std::string_view dropName) {
  std::string out;
  size_t start = 0;
  while (start <= cookieHeader.size()) {
    size_t semi = cookieHeader.find(';', start);
    if (semi == std::string_view::npos) semi = cookieHeader.size();
    const std::string_view pair = base::trimSpace(cookieHeader.substr(start, semi - start));
    start = semi + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view name = eq == std::string_view::npos ? pair : pair.substr(0, eq);
    const std::string_view rest = eq == std::string_view::npos ? std::string_view() : pair.substr(eq);
    if (base::trimSpace(name) == dropName) continue;
    if (!out.empty()) out += "; ";
    if (base::startsWith(name, kRenamedHostPrefix)) {
      out += kHostCookiePrefix;
      name.remove_prefix(kRenamedHostPrefix.size());
    } else if (base::startsWith(name, kRenamedSecurePrefix)) {
      out += kSecureCookiePrefix;
      name.remove_prefix(kRenamedSecurePrefix.size());
    }
    out += name;
    out += rest;
  }
  return out;
}

}  // namespace tavix::gateway
