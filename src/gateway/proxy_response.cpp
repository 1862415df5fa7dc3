/*
 * Adapts the header of a proxied answer so that the browser can take it from the local origin
 * instead of the remote one. The functions work on the header in place and share no state: one
 * drops the fields that concern a single connection, one rewrites or removes what is tied to the
 * remote origin, and one sets the caching rules. proxyAnswerMayBeShared only reads, and its result
 * depends on the Cache-Control present at that moment, so it matters whether it is asked before or
 * after applyProxyCachePolicy.
 */
#include "gateway/proxy_response.h"

#include <boost/url/parse.hpp>
#include <vector>

#include "base/text.h"
#include "gateway/proxy_cookies.h"
#include "gateway/proxy_csp.h"
#include "gateway/static_cache_names.h"

namespace tavix::gateway {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;

// Splits a comma-separated header value into trimmed, lower-case tokens and leaves out empty ones:
// "Keep-Alive, , X-A" gives "keep-alive" and "x-a".
std::vector<std::string> tokens(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const auto t = base::trimSpace(list.substr(start, comma - start));
    if (!t.empty()) out.push_back(base::toLowerAscii(t));
    start = comma + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding ("+" is a blank); none when an escape is bad.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must exist: in "%41" the last index is 2 and 0 + 2 < 3 passes, while "%4" is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of a query parameter, empty when absent.
std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A pair holding a semicolon is skipped whole, not split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value with a bad escape does not end the search; a later pair of the same name can still
    // supply one.
    if (value) return *value;
  }
  return {};
}

}  // namespace

std::string rewriteRedirect(std::string_view location, std::string_view targetOrigin, std::string_view localOrigin) {
  auto loc = urls::parse_uri_reference(location);
  auto target = urls::parse_uri(targetOrigin);
  if (!loc || !target || !loc->has_scheme()) return std::string(location);
  if (!base::equalFoldAscii(loc->scheme(), target->scheme()) ||
      !base::equalFoldAscii(loc->encoded_host_and_port(), target->encoded_host_and_port())) {
    return std::string(location);
  }
  std::string out(localOrigin);
  out += loc->encoded_path();
  if (!loc->encoded_query().empty()) {
    out += '?';
    out += loc->encoded_query();
  }
  return out;
}

void removeProxyHopHeaders(http::fields& header, bool upgrade) {
  std::vector<std::string> named;
  auto [first, last] = header.equal_range(http::field::connection);
  // The names are copied out before anything is erased, because Connection can name itself and
  // erasing its fields would invalidate these iterators.
  for (auto it = first; it != last; ++it)
    for (auto& t : tokens(it->value())) named.push_back(std::move(t));
  for (const auto& name : named)
    if (!(upgrade && name == "upgrade")) header.erase(name);
  // Connection goes even when upgrading, and Content-Length goes too, so whoever sends the answer
  // on has to supply both where they are needed.
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                 http::field::proxy_authenticate, http::field::te, http::field::trailer, http::field::transfer_encoding,
                 http::field::content_length}) {
    header.erase(f);
  }
  if (!upgrade) header.erase(http::field::upgrade);
}

void sanitizeProxyResponse(http::fields& header, std::string_view targetOrigin, std::string_view localOrigin,
                           std::string_view appOrigin) {
  header.erase("X-Frame-Options");
  header.erase(http::field::strict_transport_security);
  cleanContentSecurityPolicies(header, appOrigin);
  if (auto it = header.find(http::field::location); it != header.end() && !it->value().empty()) {
    const std::string moved = rewriteRedirect(it->value(), targetOrigin, localOrigin);
    header.set(http::field::location, moved);
  }
  sanitizeSetCookieHeaders(header);
  // The browser would apply this to the local origin and wipe the data stored there.
  header.erase("Clear-Site-Data");
  header.set("Referrer-Policy", "no-referrer");
}

void applyProxyCachePolicy(http::fields& header, std::string_view method, std::string_view decodedPath,
                           std::string_view rawQuery, unsigned status) {
  if (!isStaticAssetPath(decodedPath)) {
    header.set(http::field::cache_control, "no-store, max-age=0");
    header.set(http::field::pragma, "no-cache");
    header.set(http::field::expires, "0");
    return;
  }
  // Other methods and statuses keep the caching headers the remote sent, so an error for an asset
  // is not given a long lifetime here.
  if (status != 200 || method != "GET") return;
  // A non-empty "v" parameter marks a versioned URL: "?v=12" is kept for 365 days, while "?v=" or
  // no parameter gives one day.
  header.set(http::field::cache_control, firstQueryValue(rawQuery, "v").empty()
                                             ? "private, max-age=86400"
                                             : "private, max-age=31536000, immutable");
  header.erase(http::field::pragma);
  header.erase(http::field::expires);
}

bool proxyAnswerMayBeShared(const http::fields& header) {
  if (header.find(http::field::set_cookie) != header.end()) return false;
  auto [first, last] = header.equal_range(http::field::cache_control);
  for (auto it = first; it != last; ++it) {
    for (const auto& t : tokens(it->value())) {
      // Cutting at "=" makes the form with field names count as well: private="x-a" is read as
      // private.
      const std::string_view name = std::string_view(t).substr(0, t.find('='));
      if (base::trimSpace(name) == "no-store" || base::trimSpace(name) == "private") return false;
    }
  }
  return true;
}

}  // namespace tavix::gateway
