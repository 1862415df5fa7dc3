/*
 * Renames the remote's cookies so that a plain HTTP origin can store them, and reverses this when
 * the page sends them back. Answers go through sanitizeSetCookieHeaders first and noteSetCookies
 * after it, so the set holds the renamed names. restoreProxyCookies compares the page's cookies
 * with that set before it puts the prefixes back.
 */
#include "gateway/workspace/proxy/proxy_cookies.h"

#include <map>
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
  // Browsers accept SameSite=None only together with Secure, which is why it becomes Lax below
  // once Secure is off.
  cookie.secure = false;
  cookie.partitioned = false;
  if (cookie.sameSite == linkclient::SameSite::None) cookie.sameSite = linkclient::SameSite::Lax;
  return cookie.serialize();
}

void sanitizeSetCookieHeaders(beast::http::fields& header) {
  // The new lines are gathered first, because the iterators point into the header that is erased
  // afterwards.
  std::vector<std::string> rewritten;
  auto [first, last] = header.equal_range(beast::http::field::set_cookie);
  for (auto it = first; it != last; ++it) {
    if (auto c = linkclient::parseSetCookie(it->value())) rewritten.push_back(sanitizeProxyCookie(std::move(*c)));
  }
  // A line that does not parse is dropped: passed on as it was, the browser
  // might read it in a way this rewrite never saw (a domain, Secure).
  header.erase(beast::http::field::set_cookie);
  // insert adds a line for each cookie, where set would leave only the last one.
  for (const auto& line : rewritten) header.insert(beast::http::field::set_cookie, line);
}

void SessionCookieNames::noteSetCookies(const beast::http::fields& header) {
  auto [first, last] = header.equal_range(beast::http::field::set_cookie);
  if (first == last) return;
  std::lock_guard lock(mu_);
  for (auto it = first; it != last; ++it) {
    const std::string_view line = it->value();
    // "sid=abc; Path=/" gives "sid". Names are only added, so one stays known after the remote has
    // expired its cookie.
    const std::string_view name = base::trimSpace(line.substr(0, line.find_first_of("=;")));
    if (name.empty() || names_.size() >= kMaxNames) continue;
    names_.emplace(name);
  }
}

bool SessionCookieNames::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

namespace {

struct CookiePair {
  std::string_view name;
  std::string_view rest;  // "=" and the value, or empty
};

// The views point into the given text, which must outlive them. "t=a=b;; x" gives "t" with "=a=b"
// and "x" with an empty rest, as only the first "=" splits.
std::vector<CookiePair> splitCookieHeader(std::string_view cookieHeader) {
  std::vector<CookiePair> pairs;
  size_t start = 0;
  while (start <= cookieHeader.size()) {
    size_t semi = cookieHeader.find(';', start);
    if (semi == std::string_view::npos) semi = cookieHeader.size();
    const std::string_view pair = base::trimSpace(cookieHeader.substr(start, semi - start));
    start = semi + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    pairs.push_back({eq == std::string_view::npos ? pair : pair.substr(0, eq),
                     eq == std::string_view::npos ? std::string_view() : pair.substr(eq)});
  }
  return pairs;
}

}  // namespace

std::string restoreProxyCookies(std::string_view cookieHeader, std::string_view dropName,
                                const SessionCookieNames* setByRemote) {
  const auto pairs = splitCookieHeader(cookieHeader);
  // Counts each name over the whole header before any cookie is passed on, so the first of two
  // equal names is held back as well.
  std::map<std::string_view, size_t> sent;
  if (setByRemote)
    for (const auto& p : pairs) ++sent[base::trimSpace(p.name)];
  auto sentOnce = [&sent](std::string_view name) { return sent[name] == 1; };
  std::string out;
  for (auto [name, rest] : pairs) {
    const std::string_view trimmed = base::trimSpace(name);
    if (trimmed == dropName) continue;
    // With "tavix_host_sid=1; theme=a; theme=b" and both names set by the remote, the result is
    // "__Host-sid=1": theme was sent twice, so neither copy goes on.
    if (setByRemote && (!setByRemote->contains(trimmed) || !sentOnce(trimmed))) continue;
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
