// Connection routes: normalising, checking, resolving the route a record
// really uses, and the route fingerprint that tells a live session it must
// reconnect. Pure functions; secrets never enter them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace tavix::model {

// Every route error wraps ErrInvalidRoute ("invalid connection route: ...").
inline constexpr base::ErrorKind ErrInvalidRoute{"invalid connection route"};
inline constexpr base::ErrorKind ErrBastionRequired{"SSH bastion entry is required"};

// Scheme trimmed and lower-cased, host and user name trimmed.
ProxyConfig NormalizeProxyConfig(const ProxyConfig& proxy);
// Mode trimmed and lower-cased, proxy normalised, bastion id trimmed; an
// empty mode stays empty.
RoutePolicy NormalizeRoutePolicy(const RoutePolicy& route);
// NormalizeRoutePolicy, then a route with an empty mode is replaced as a
// whole by DefaultRoutePolicy (its proxy and bastion fields are dropped).
RoutePolicy NormalizeRouteWithDefault(const RoutePolicy& route);

// The launcher's own route: direct or proxy only.
base::Status ValidateManagerRoute(const RoutePolicy& route);
// A server's (bastionAllowed false) or SSH entry's route; ownId is the
// record's own id, which may not be its own bastion.
base::Status ValidateEntryRoute(const RoutePolicy& route, bool bastionAllowed, std::string_view ownId);
base::Status ValidateProxyConfig(const ProxyConfig& proxy);

// The effective route; on failure the error (never a half-checked route).
base::Result<RoutePolicy> ResolveManagerRoute(const Preferences& prefs);
base::Result<RoutePolicy> ResolveServerRoute(const Preferences& prefs, const Server& server);
base::Result<RoutePolicy> ResolveSSHRoute(const Preferences& prefs, const SSHEntry& entry);

// SHA-256 (64 lower-case hex characters) over everything that decides how a
// connection is made: the effective route and, for a bastion route, the
// bastion entry with its own stored route. The secret revision stands for a
// saved password, which never enters it.
std::string RouteFingerprint(const RoutePolicy& route, const SSHEntry* bastion = nullptr);

}  // namespace tavix::model
