/*
 * Works out which host and origin a request names, and builds two header values for the page's
 * replies. requestHostname yields a lower-case name, the form isRemoteHostname needs, since that
 * accepts no upper-case hex digits. launcherOriginForRequest reads the Origin and Host headers
 * itself and checks them against the settings and the request's scheme. None of the functions
 * keeps state; a malformed port or a foreign Origin gives an empty result, not an error.
 */
#include "gateway/host_names.h"

#include <boost/url/parse.hpp>

#include "base/host_port.h"
#include "base/text.h"
#include "http/exchange.h"
#include "http/request_headers.h"

namespace tavix::gateway {
std::string requestHostname(std::string_view hostHeader) {
  std::string_view value = base::trimSpace(hostHeader);
  std::string name(value);
  if (auto split = base::splitHostPort(value)) {
    // Text after the colon that is no port number ("host:1@evil.example",
    // "host:1, evil.example") makes the whole header name no host of ours.
    for (char c : split->second)
      if (c < '0' || c > '9') return {};
    name = std::move(split->first);
  }
  name = base::toLowerAscii(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool isRemoteHostname(std::string_view name, std::string_view parentHost) {
  const std::string suffix = "." + std::string(parentHost);
  // With the parent "example.test" the suffix has 13 characters, so a match is 33 + 13 = 46 long.
  // endsWith has to pass first, or the subtraction below could wrap around.
  if (name.size() < 16 || !base::endsWith(name, suffix)) return false;
  const std::string_view label = name.substr(0, name.size() - suffix.size());
  if (label.size() != 33 || label[0] != 's') return false;
  for (char c : label.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Names with none of these endings, also those without an extension, go out as HTML.
std::string_view contentType(std::string_view fileName) {
  if (base::endsWith(fileName, ".css")) return "text/css; charset=utf-8";
  if (base::endsWith(fileName, ".js")) return "text/javascript; charset=utf-8";
  if (base::endsWith(fileName, ".svg")) return "image/svg+xml";
  if (base::endsWith(fileName, ".png")) return "image/png";
  if (base::endsWith(fileName, ".woff2")) return "font/woff2";
  if (base::endsWith(fileName, ".map")) return "application/json; charset=utf-8";
  return "text/html; charset=utf-8";
}

std::string launcherContentSecurityPolicy(const Settings& s) {
  // In a policy "*." covers the names below the parent but not the parent itself, and ":*" allows
  // any port.
  const std::string anyHost = "http://*." + s.parentHost + ":*";
  std::string img = "'self' data:";
  if (!s.remoteImageOrigin.empty()) img += " " + s.remoteImageOrigin;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + img +
         "; connect-src 'self' ws://" + s.appHost() + ":* " + anyHost + "; frame-src " + anyHost +
         "; object-src 'none'; base-uri 'none'; form-action 'self'";
}

std::optional<std::string> launcherOriginForRequest(const http::Exchange& ex, const Settings& settings) {
  const std::string origin(base::trimSpace(http::headerValue(ex, "Origin")));
  if (origin.empty()) return std::nullopt;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || url->has_userinfo()) return std::nullopt;
  if (!base::equalFoldAscii(url->host(), settings.appHost())) return std::nullopt;
  if (!base::equalFoldAscii(url->scheme(), http::scheme(ex))) return std::nullopt;
  const std::string_view host = base::trimSpace(http::headerValue(ex, "Host"));
  const auto colon = host.rfind(':');
  // The port has to be written out in both headers. "[::1]" ends in a bracket, so its last colon
  // belongs to the address; an Origin without a port has an empty url->port(), which cannot equal
  // the text after the colon.
  if (colon == std::string_view::npos || colon + 1 == host.size() || host.back() == ']') return std::nullopt;
  if (url->port() != host.substr(colon + 1)) return std::nullopt;
  return origin;
}

}  // namespace tavix::gateway
