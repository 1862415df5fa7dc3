// The reverse proxy of one signed-in session: every request that reaches the
// session's local origin goes on to the remote instance with the session's
// credentials, and the answer comes back fit for the launcher's frame.
//
// Bodies stream through as they arrive; only HTML pages (up to 4 MiB, to
// inject the bootstrap script) and static files the cache may keep (up to
// 32 MiB) are held whole. A page that goes away while the proxy waits on
// the remote ends the remote request.
//
// Sign-in builds it once per session, from the session it has just opened:
//
//   ProxyOptions options;
//   options.localOrigin = connections.remoteOrigin(id);
//   options.appOrigin = <the launcher's application origin, "http://app.<parent>:<port>">;
//   options.staticCache = <the launcher's static asset cache or null>;
//   auto proxy = buildProxy(session, std::move(options));
//   if (!proxy) -> log the new remote session out, report the error
//   session.proxy = std::move(*proxy);
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/random.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/proxy/proxy_upstream.h"
#include "gateway/workspace/static_cache/static_cache.h"

namespace tavix::gateway {

struct ProxyOptions {
  // The session's own origin ("http://s<id>.<parent>:<port>").
  std::string localOrigin;
  // The launcher page's origin: the only frame the remote UI may live in.
  std::string appOrigin;
  std::shared_ptr<StaticAssetCache> staticCache;
  // Nonces of injected scripts; the system's source when empty.
  std::shared_ptr<base::RandomSource> random;
  // Idle limits of the proxy's own pool; the API client's when empty.
  std::optional<UpstreamLimits> limits;
};

// Fails with "parse proxy target: %w" when the session's base URL does not
// parse, and when the session has no client.
base::Result<std::shared_ptr<RemoteHandler>> buildProxy(const ActiveConnection& session, ProxyOptions options);

// The static cache namespace of a session: its remote version and its
// server id, so servers never share entries (one remote could otherwise
// plant a file that another server's origin serves). Empty (no caching) for
// a blank version.
std::string sessionStaticCacheNamespace(std::string_view serverId, std::string_view remoteVersion);

}  // namespace tavix::gateway
