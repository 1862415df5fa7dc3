/*
 * Adapts the headers of the remote's answer for a page on the local origin. removeProxyHopHeaders
 * takes out what belongs to the remote connection, sanitizeProxyResponse turns policies, redirects
 * and cookies toward the local origin, and applyProxyCachePolicy decides what the browser may
 * store. proxyAnswerMayBeShared judges the remote's own Cache-Control, so it has to be asked
 * before applyProxyCachePolicy writes "private" or "no-store" over it.
 */
#include "gateway/workspace/proxy/proxy_response.h"

#include <boost/url/parse.hpp>
#include <vector>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_cookies.h"
#include "gateway/workspace/proxy/proxy_csp.h"
#include "gateway/workspace/proxy/proxy_text.h"
#include "gateway/workspace/static_cache/static_cache_names.h"
#include "http/query_params.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

namespace urls = boost::urls;

}  // namespace

std::string rewriteRedirect(std::string_view location, std::string_view targetOrigin, std::string_view localOrigin) {
  auto loc = urls::parse_uri_reference(location);
  auto target = urls::parse_uri(targetOrigin);
  // A relative location needs no change, because the browser resolves it against the local origin.
  // One that does not parse is passed on as it came.
  if (!loc || !target || !loc->has_scheme()) return std::string(location);
  if (!base::equalFoldAscii(loc->scheme(), target->scheme()) ||
      !base::equalFoldAscii(loc->encoded_host_and_port(), target->encoded_host_and_port())) {
    return std::string(location);
  }
  return onOrigin(localOrigin, *loc);
}

// One walk over the header: each erase by name would search the whole
// header again, and this runs on every answer.
void removeProxyHopHeaders(beast::http::fields& header, bool upgrade) {
  // Collected before the walk, since the walk erases the Connection header that holds the names.
  const std::vector<std::string> named = connectionHeaderTokens(header);
  for (auto it = header.begin(); it != header.end();) {
    bool hop = false;
    switch (it->name()) {
      case beast::http::field::connection:
      case beast::http::field::keep_alive:
      case beast::http::field::proxy_connection:
      case beast::http::field::proxy_authenticate:
      case beast::http::field::te:
      case beast::http::field::trailer:
      case beast::http::field::transfer_encoding:
      // The length and transfer encoding describe the body as the remote framed it; whoever sends
      // the answer on sets its own.
      case beast::http::field::content_length:
        hop = true;
        break;
      case beast::http::field::upgrade:
        // In a handshake the Upgrade header stays, while Connection is removed all the same.
        hop = !upgrade;
        break;
      default:
        break;
    }
    // A handshake answer names "upgrade" in its Connection header; without the exception that
    // would erase the Upgrade header just kept above.
    for (size_t i = 0; !hop && i < named.size(); ++i)
      hop = !(upgrade && named[i] == "upgrade") && base::equalFoldAscii(it->name_string(), named[i]);
    it = hop ? header.erase(it) : std::next(it);
  }
}

void sanitizeProxyResponse(beast::http::fields& header, std::string_view targetOrigin, std::string_view localOrigin,
                           std::string_view appOrigin) {
  // This header could forbid the launcher page to frame the document; the cleaned frame-ancestors
  // directive covers framing instead.
  header.erase("X-Frame-Options");
  header.erase(beast::http::field::strict_transport_security);
  cleanContentSecurityPolicies(header, appOrigin);
  if (auto it = header.find(beast::http::field::location); it != header.end() && !it->value().empty()) {
    // The result is a string of its own, because set replaces the field that the old value points
    // into.
    const std::string moved = rewriteRedirect(it->value(), targetOrigin, localOrigin);
    header.set(beast::http::field::location, moved);
  }
  sanitizeSetCookieHeaders(header);
  // The browser would apply this to the local origin and wipe data stored there.
  header.erase("Clear-Site-Data");
  header.set("Referrer-Policy", "no-referrer");
}

void applyProxyCachePolicy(beast::http::fields& header, std::string_view method, std::string_view decodedPath,
                           std::string_view rawQuery, unsigned status) {
  // Applies at any status and method, so errors and redirects outside the static assets are not
  // stored either.
  if (!isStaticAssetPath(decodedPath)) {
    header.set(beast::http::field::cache_control, "no-store, max-age=0");
    header.set(beast::http::field::pragma, "no-cache");
    header.set(beast::http::field::expires, "0");
    return;
  }
  // Other answers for static assets, such as a 304 or a 404, keep the remote's own cache headers.
  if (status != 200 || method != "GET") return;
  // An asset with a non-empty "v" parameter, as in "?v=3", may be kept for 365 days without asking
  // again; others for one day (86400 seconds).
  header.set(beast::http::field::cache_control, http::firstQueryValue(rawQuery, "v").empty()
                                                    ? "private, max-age=86400"
                                                    : "private, max-age=31536000, immutable");
  // Values left over from the remote could contradict the new Cache-Control.
  header.erase(beast::http::field::pragma);
  header.erase(beast::http::field::expires);
}

bool proxyAnswerMayBeShared(const beast::http::fields& header) {
  if (header.find(beast::http::field::set_cookie) != header.end()) return false;
  auto [first, last] = header.equal_range(beast::http::field::cache_control);
  for (auto it = first; it != last; ++it) {
    for (const auto& t : headerTokens(it->value())) {
      // Cuts off an argument, so private="x" still counts as "private"; without "=" find gives
      // npos and the whole token is used.
      const std::string_view name = std::string_view(t).substr(0, t.find('='));
      if (base::trimSpace(name) == "no-store" || base::trimSpace(name) == "private") return false;
    }
  }
  return true;
}

}  // namespace tavix::gateway
