/*
 * Turns a stored route into the one a connection uses, and hashes it for comparison. Each
 * validator works on a normalised copy, so stray blanks and letter case in a mode or scheme don't
 * cause a refusal. Resolving fills in the default route for an empty mode, passes an inheriting
 * entry on to the manager route in the preferences, and validates the result before returning it.
 * Servers and SSH entries share that path and differ in whether a bastion is allowed. Nothing here
 * keeps state between calls.
 */
#include "model/route.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace tavix::model {
namespace {

using base::Error;

std::unexpected<Error> routeError(std::string_view detail) { return base::fail(Error::of(ErrInvalidRoute, detail)); }

// Used for checking alone: "[::1]" is tested as "::1", while the proxy keeps its host as written.
std::string_view stripBrackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

bool isIpAddress(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view doesn't promise. The 16-byte
  // buffer fits an IPv6 address, the larger of the two results.
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1 || inet_pton(AF_INET, text.c_str(), buf) == 1;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The newline keeps neighbouring fields apart: without it "ab" then "c" would hash the same as "a"
// then "bc".
void appendLine(std::string& out, std::string_view part) {
  out += part;
  out += '\n';
}

}  // namespace

ProxyConfig NormalizeProxyConfig(const ProxyConfig& proxy) {
  // Starting from a full copy carries the port, savePassword and secretRevision through unchanged.
  ProxyConfig out = proxy;
  out.scheme = base::toLowerAscii(base::trimSpace(proxy.scheme));
  out.host = base::trimmed(proxy.host);
  out.username = base::trimmed(proxy.username);
  return out;
}

RoutePolicy NormalizeRoutePolicy(const RoutePolicy& route) {
  // Starts from an empty route, unlike the proxy above, so a field added to RoutePolicy is lost
  // here unless it is copied too.
  RoutePolicy out;
  out.mode = base::toLowerAscii(base::trimSpace(route.mode));
  out.proxy = NormalizeProxyConfig(route.proxy);
  out.bastionEntryId = base::trimmed(route.bastionEntryId);
  return out;
}

RoutePolicy NormalizeRouteWithDefault(const RoutePolicy& route) {
  RoutePolicy out = NormalizeRoutePolicy(route);
  // Tested after trimming, so a mode of blanks also selects the default route.
  if (out.mode.empty()) return DefaultRoutePolicy();
  return out;
}

base::Status ValidateProxyConfig(const ProxyConfig& input) {
  const ProxyConfig proxy = NormalizeProxyConfig(input);
  if (proxy.scheme != kProxyHttp && proxy.scheme != kProxySocks5)
    return routeError("proxy scheme must be http or socks5");
  const std::string_view host = stripBrackets(proxy.host);
  // A colon is accepted only inside an IP address: "::1" passes, while "proxy:8080" fails because
  // the port has its own field.
  if (host.empty() || host.find_first_of("/\\ \t\r\n") != std::string_view::npos ||
      (host.find(':') != std::string_view::npos && !isIpAddress(host)))
    return routeError("proxy host is invalid");
  if (proxy.port < 1 || proxy.port > 65535) return routeError("proxy port must be between 1 and 65535");
  // Together these three checks tie the revision to the password flag: a saved password needs a
  // revision of 1 or more, an unsaved one exactly 0.
  if (proxy.secretRevision < 0) return routeError("proxy secret revision is invalid");
  if (proxy.savePassword && proxy.secretRevision == 0) return routeError("saved proxy password has no revision");
  if (!proxy.savePassword && proxy.secretRevision != 0)
    return routeError("unsaved proxy password cannot have a revision");
  return {};
}

base::Status ValidateManagerRoute(const RoutePolicy& input) {
  const RoutePolicy route = NormalizeRoutePolicy(input);
  if (route.mode == kRouteDirect) {
    // Leftover settings are refused rather than ignored, so a stored route can't hold values that
    // contradict its mode.
    if (!route.proxy.isEmpty() || !route.bastionEntryId.empty())
      return routeError("direct route cannot include proxy or bastion settings");
    return {};
  }
  if (route.mode == kRouteProxy) {
    if (!route.bastionEntryId.empty()) return routeError("manager proxy route cannot include a bastion");
    return ValidateProxyConfig(route.proxy);
  }
  return routeError("manager route must be direct or proxy");
}

base::Status ValidateEntryRoute(const RoutePolicy& input, bool bastionAllowed, std::string_view ownId) {
  const RoutePolicy route = NormalizeRoutePolicy(input);
  if (route.mode == kRouteDirect) {
    if (!route.proxy.isEmpty() || !route.bastionEntryId.empty())
      return routeError("direct route cannot include proxy or bastion settings");
    return {};
  }
  if (route.mode == kRouteProxy) {
    if (!route.bastionEntryId.empty()) return routeError("proxy route cannot include a bastion");
    return ValidateProxyConfig(route.proxy);
  }
  if (route.mode == kRouteBastion) {
    if (!bastionAllowed) return routeError("this connection type cannot use a bastion");
    if (!route.proxy.isEmpty()) return routeError("bastion route cannot include a proxy");
    if (route.bastionEntryId.empty()) {
      // Carries both error kinds, which sets a missing bastion apart from the other route errors.
      Error e = Error::of(ErrInvalidRoute, ErrBastionRequired.text);
      e.also(ErrBastionRequired);
      return base::fail(std::move(e));
    }
    // Catches direct self-reference only. Whether the bastion exists and is itself direct needs
    // the whole entry list, which validateBastions checks.
    if (route.bastionEntryId == ownId) return routeError("an SSH entry cannot use itself as a bastion");
    return {};
  }
  if (route.mode == kRouteInherit) {
    if (!route.proxy.isEmpty() || !route.bastionEntryId.empty())
      return routeError("inherited route cannot include proxy or bastion settings");
    return {};
  }
  return routeError("unsupported route mode " + base::quote(route.mode));
}

base::Result<RoutePolicy> ResolveManagerRoute(const Preferences& prefs) {
  RoutePolicy route = NormalizeRouteWithDefault(prefs.route);
  if (auto st = ValidateManagerRoute(route); !st) return base::fail(st.error());
  return route;
}

namespace {

base::Result<RoutePolicy> resolveEntryRoute(const Preferences& prefs, const RoutePolicy& stored, bool bastionAllowed,
                                            std::string_view ownId) {
  RoutePolicy route = NormalizeRouteWithDefault(stored);
  // Taken before the entry check, so an inheriting entry gets the manager route or its error.
  // ValidateManagerRoute refuses "inherit", so the hand-over ends after one step.
  if (route.mode == kRouteInherit) return ResolveManagerRoute(prefs);
  if (auto st = ValidateEntryRoute(route, bastionAllowed, ownId); !st) return base::fail(st.error());
  return route;
}

}  // namespace

base::Result<RoutePolicy> ResolveServerRoute(const Preferences& prefs, const Server& server) {
  return resolveEntryRoute(prefs, server.route, false, server.id);
}

base::Result<RoutePolicy> ResolveSSHRoute(const Preferences& prefs, const SSHEntry& entry) {
  return resolveEntryRoute(prefs, entry.route, true, entry.id);
}

std::string RouteFingerprint(const RoutePolicy& input, const SSHEntry* bastion) {
  // Normalised but not defaulted: an empty mode is hashed as empty. The order of the lines below
  // is part of the result, so reordering or adding a field changes the fingerprints.
  const RoutePolicy route = NormalizeRoutePolicy(input);
  std::string material;
  appendLine(material, route.mode);
  appendLine(material, route.proxy.scheme);
  // Host names ignore letter case, so a change of case alone keeps the fingerprint. The user name
  // keeps its case.
  appendLine(material, base::toLowerAscii(route.proxy.host));
  appendLine(material, std::to_string(route.proxy.port));
  appendLine(material, route.proxy.username);
  appendLine(material, std::to_string(route.proxy.secretRevision));
  appendLine(material, route.bastionEntryId);
  if (bastion != nullptr) {
    appendLine(material, bastion->id);
    appendLine(material, base::toLowerAscii(base::trimSpace(bastion->host)));
    appendLine(material, std::to_string(bastion->port));
    appendLine(material, bastion->username);
    appendLine(material, bastion->authType);
    appendLine(material, bastion->hostKeyFingerprint);
    // Passing nullptr stops the recursion after one level. The nested fingerprint comes last and
    // so needs no separator.
    material += RouteFingerprint(bastion->route, nullptr);
  }
  return sha256Hex(material);
}

}  // namespace tavix::model
