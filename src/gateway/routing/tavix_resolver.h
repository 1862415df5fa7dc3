// Tavix ID lookup: asks the directory service for the current tunnel origin
// of an instance addressed by its Tavix ID. The request goes through the
// launcher's own route (direct or its proxy), never a server's. Answers are
// not kept: every use asks again.
//
// Exchange: GET <base>/api/v1/resolve/<id> with "Accept: application/json";
// a usable answer is a 2xx JSON object {"id", "status": "active", "origin"}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/routing/route_resolver.h"
#include "linkclient/client_limits.h"
#include "linkclient/http_client.h"
#include "linkclient/tls_check.h"
#include "route/dialer.h"

namespace tavix::gateway {

// The answer body may hold at most this many bytes.
inline constexpr size_t kTavixResolveBodyLimit = 64 * 1024;
inline constexpr std::string_view kTavixResolvePath = "/api/v1/resolve/";

// Limits of the lookup client that is built for each lookup.
struct TavixLookupLimits {
  linkclient::Millis overall{8000};
  // Connect time-out of the direct dialer used when the route gives none.
  linkclient::Millis connect{8000};
  linkclient::Millis responseHeader{5000};
  linkclient::Millis idleTimeout{30000};
  size_t maxIdle = 8;
};

struct TavixResolverConfig {
  // The directory service; trimmed and stripped of trailing "/" before use.
  // Empty: lookups are not configured.
  std::string baseUrl;
  // When set, lookups go through a copy of this client whose transport
  // dials through the launcher's route; otherwise a lookup client is built
  // per lookup.
  std::shared_ptr<linkclient::HttpClient> client;
  // Trust roots and clock for an https directory (the system's when empty).
  linkclient::TlsEnv tlsEnv;
  TavixLookupLimits limits;
};

// The answer record; `id` is not consulted.
struct TavixResolveResponse {
  std::string id;
  std::string status;
  std::string origin;
};

// The error for a directory status other than "active".
base::Error tavixResolutionStatusError(std::string_view id, std::string_view status);

// The tunnel origin (a base URL such as "https://host:port") of the id.
boost::asio::awaitable<base::Result<std::string>> resolveTavixID(TavixResolverConfig config, RouteResolver routes,
                                                                 std::string id, route::Deadline deadline = {});

// The lookup client over the route's dialer (a direct one when empty).
base::Result<std::shared_ptr<linkclient::HttpClient>> newTavixHTTPClient(const linkclient::HttpUrl& url,
                                                                         route::Dialer dialer,
                                                                         const TavixResolverConfig& config);
// A copy of `client` whose transport dials through `dialer`; without a
// client, the lookup client.
base::Result<std::shared_ptr<linkclient::HttpClient>> cloneHTTPClientWithDialer(
    const std::shared_ptr<linkclient::HttpClient>& client, route::Dialer dialer, const linkclient::HttpUrl& url,
    const TavixResolverConfig& config);

}  // namespace tavix::gateway
