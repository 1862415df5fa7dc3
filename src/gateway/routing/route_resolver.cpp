/*
 * Works out the route that a manager, server or SSH connection takes and returns it with a dialer,
 * a view and a fingerprint. Resolving takes one snapshot of the store, lets the model turn the
 * record's own policy into the effective one, picks the owner whose saved password applies and
 * builds the dialer. A proxy password is settled when the dialer is built, so a later change of
 * the secret does not reach dialers that already exist. The view methods repeat only the policy
 * and fingerprint steps, without reading any secret, to tell whether live sessions are out of
 * date.
 */
#include "gateway/routing/route_resolver.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/text.h"
#include "model/route.h"
#include "route/proxy_dial.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// A proxy password held by a dialer for as long as the dialer lives, wiped
// when the last copy of the dialer goes.
struct HeldPassword {
  std::string text;
  explicit HeldPassword(std::string t) : text(std::move(t)) {}
  ~HeldPassword() { OPENSSL_cleanse(text.data(), text.size()); }
  // Not copyable, so copies of a dialer share one text through the shared pointer instead of
  // multiplying it.
  HeldPassword(const HeldPassword&) = delete;
  HeldPassword& operator=(const HeldPassword&) = delete;
};

// Takes its arguments by value because the coroutine can outlive the call that started it. Its
// share of the password keeps the text alive until the dial ends, even if the dialer is dropped
// meanwhile.
asio::awaitable<base::Result<route::Conn>> dialThroughProxy(model::ProxyConfig proxy,
                                                            std::shared_ptr<const HeldPassword> password,
                                                            std::string network, std::string address,
                                                            route::Deadline deadline) {
  // Only TCP can be carried, so a request for "udp" fails here before any connection is tried.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return base::failMsg("proxy route does not support network " + base::quote(network));
  }
  co_return co_await route::DialProxy(deadline, route::NewDirectDialer(route::kRouteDialTimeout), std::move(proxy),
                                      password->text, std::move(address));
}

// The result points into `state` and is valid only as long as that snapshot; null when no entry
// has the id.
const model::SSHEntry* findEntry(const model::State& state, std::string_view id) {
  for (const auto& e : state.sshEntries)
    if (e.id == id) return &e;
  return nullptr;
}

bool liveFingerprintDiffers(std::string_view live, const std::string& current) {
  return !base::isBlank(live) && live != current;
}

}  // namespace

// Hosts "Proxy1" and "proxy1" match, while user names must be equal as normalised. The save flag
// and revision play no part, so a new password does not make a new target.
bool sameProxyTarget(const model::ProxyConfig& a, const model::ProxyConfig& b) {
  const model::ProxyConfig na = model::NormalizeProxyConfig(a);
  const model::ProxyConfig nb = model::NormalizeProxyConfig(b);
  return na.scheme == nb.scheme && base::equalFoldAscii(na.host, nb.host) && na.port == nb.port &&
         na.username == nb.username;
}

std::string routeOwnerId(std::string_view recordId, const model::RoutePolicy& ownRoute) {
  // Expects the record's own route, not the effective one, in which inheritance is already
  // resolved. The mode may be unnormalised: " Inherit " still selects the launcher's id.
  if (base::toLowerAscii(base::trimSpace(ownRoute.mode)) == "inherit") return std::string(kLauncherRouteOwner);
  return std::string(recordId);
}

RouteResolver::RouteResolver(std::shared_ptr<const store::Store> store,
                             std::shared_ptr<security::ProxySecretStore> proxySecrets)
    : store_(std::move(store)), proxySecrets_(std::move(proxySecrets)) {}

base::Result<std::string> RouteResolver::proxyPassword(std::string_view ownerId, const ExplicitPassword& password,
                                                       const model::ProxyConfig& proxy) const {
  // An explicit password wins even when empty, and the store is then not read.
  if (password) return *password;
  if (!proxy.savePassword) return std::string();
  // A route marked as having a saved password fails when none can be read, rather than dialing
  // with an empty one.
  if (!proxySecrets_) return base::failMsg("saved proxy password is unavailable");
  auto secret = proxySecrets_->Get(ownerId);
  if (!secret) return base::fail(base::Error::wrap("read saved proxy password: ", secret.error()));
  if (!*secret) return base::failMsg("saved proxy password is missing");
  // The copy has to be taken before the wipe, which clears the text in the record just read. The
  // caller receives plain text and is responsible for wiping it.
  std::string out = (*secret)->password;
  OPENSSL_cleanse((*secret)->password.data(), (*secret)->password.size());
  return out;
}

base::Result<route::Dialer> RouteResolver::dialerForRoute(std::string_view ownerId, const ExplicitPassword& password,
                                                          const model::RoutePolicy& routePolicy) const {
  // The policy must already be the effective one: a mode other than proxy, direct or bastion ends
  // in the error below.
  const model::RoutePolicy r = model::NormalizeRoutePolicy(routePolicy);
  if (r.mode == "proxy") {
    auto pw = proxyPassword(ownerId, password, r.proxy);
    if (!pw) return base::fail(pw.error());
    auto held = std::make_shared<const HeldPassword>(std::move(*pw));
    model::ProxyConfig proxy = r.proxy;
    // Captures copies, so the dialer does not depend on this resolver or on the policy passed in
    // and can be called repeatedly; each dial gets its own copy of the proxy settings.
    return route::Dialer([proxy, held](std::string network, std::string address, route::Deadline deadline) {
      return dialThroughProxy(proxy, held, std::move(network), std::move(address), deadline);
    });
  }
  if (r.mode == "direct" || r.mode == "bastion") return route::NewDirectDialer(route::kRouteDialTimeout);
  return base::fail(
      base::Error::of(model::ErrInvalidRoute, "effective route " + base::quote(r.mode) + " is unsupported"));
}

base::Result<ResolvedRoute> RouteResolver::resolveManager(const ExplicitPassword& password) const {
  const model::State state = store_->snapshot();
  auto effective = model::ResolveManagerRoute(state.preferences);
  if (!effective) return base::fail(effective.error());
  auto dialer = dialerForRoute(kLauncherRouteOwner, password, *effective);
  if (!dialer) return base::fail(dialer.error());
  ResolvedRoute out;
  out.view.policy = state.preferences.route;
  out.view.effectivePolicy = *effective;
  out.dialer = std::move(*dialer);
  // Computed from the policy alone, so a password typed for one operation does not change the
  // fingerprint.
  out.fingerprint = model::RouteFingerprint(*effective);
  return out;
}

base::Result<ResolvedRoute> RouteResolver::resolveServer(const ExplicitPassword& password,
                                                         const model::Server& server) const {
  const model::State state = store_->snapshot();
  auto effective = model::ResolveServerRoute(state.preferences, server);
  if (!effective) return base::fail(effective.error());
  // The owner comes from the server's own route: an inheriting server uses the launcher's saved
  // password, another one the password under its own id. The server is the caller's copy; only the
  // preferences come from the snapshot.
  auto dialer = dialerForRoute(routeOwnerId(server.id, server.route), password, *effective);
  if (!dialer) return base::fail(dialer.error());
  ResolvedRoute out;
  out.view.policy = server.route;
  out.view.effectivePolicy = *effective;
  out.dialer = std::move(*dialer);
  out.fingerprint = model::RouteFingerprint(*effective);
  return out;
}

base::Result<ResolvedRoute> RouteResolver::resolveSSH(const ExplicitPassword& password,
                                                      const model::SSHEntry& entry) const {
  // The temporary snapshot lives until the call returns, which is enough because the result holds
  // copies and no pointers into it.
  return resolveSSHIn(store_->snapshot(), password, entry);
}

base::Result<ResolvedRoute> RouteResolver::resolveSSHIn(const model::State& state, const ExplicitPassword& password,
                                                        const model::SSHEntry& entry) const {
  auto effective = model::ResolveSSHRoute(state.preferences, entry);
  if (!effective) return base::fail(effective.error());
  ResolvedRoute out;
  // A bastion is checked before the dialer is made, so an unusable one fails early. Its mode is
  // compared as stored: a bastion set to inherit is refused even if the launcher's route is
  // direct.
  if (effective->mode == "bastion") {
    const model::SSHEntry* bastion = findEntry(state, effective->bastionEntryId);
    if (bastion == nullptr) {
      return base::fail(base::Error::of(model::ErrBastionRequired,
                                        "SSH bastion " + base::quote(effective->bastionEntryId) + " was not found"));
    }
    // The SSH client reaches the bastion itself with the direct dialer, so
    // a bastion's own route must not need anything else.
    if (bastion->route.mode != "direct") return base::failMsg("SSH bastion must use a direct route");
    if (!bastion->saveSecret) return base::failMsg("SSH bastion must have a saved credential");
    out.bastion = *bastion;
  }
  auto dialer = dialerForRoute(routeOwnerId(entry.id, entry.route), password, *effective);
  if (!dialer) return base::fail(dialer.error());
  out.view.policy = entry.route;
  out.view.effectivePolicy = *effective;
  out.dialer = std::move(*dialer);
  // The bastion entry goes into the fingerprint as well. routeViewForSSH has to build its value
  // from the same inputs, or unchanged sessions would be reported as needing a reconnect.
  out.fingerprint = model::RouteFingerprint(*effective, out.bastion ? &*out.bastion : nullptr);
  return out;
}

base::Result<ResolvedRoute> RouteResolver::resolveSSHTestRoute(const std::optional<model::SSHEntry>& stored,
                                                               std::string_view typedPassword,
                                                               model::SSHEntry candidate) const {
  candidate.route = model::NormalizeRoutePolicy(candidate.route);
  if (candidate.route.mode == "proxy") {
    bool useSaved = false;
    // The id must match too, so a candidate cannot pick up the saved password on the strength of a
    // different stored entry.
    if (stored && typedPassword.empty() && stored->id == candidate.id) {
      const model::RoutePolicy storedRoute = model::NormalizeRoutePolicy(stored->route);
      useSaved = storedRoute.mode == "proxy" && sameProxyTarget(storedRoute.proxy, candidate.route.proxy);
    }
    if (!useSaved) {
      // Clearing the flag keeps proxyPassword away from the store. If the stored proxy uses port
      // 8080, the candidate 3128 and nothing was typed, the test dials with an empty password.
      candidate.route.proxy.savePassword = false;
      candidate.route.proxy.secretRevision = 0;
    }
  }
  ExplicitPassword password;
  // Left unset for empty text, because a set but empty password would count as explicit and
  // override the saved one.
  if (!typedPassword.empty()) password = std::string(typedPassword);
  return resolveSSH(password, candidate);
}

model::RouteView RouteResolver::routeViewForServer(const model::Server& server,
                                                   const std::vector<std::string>& liveFingerprints) const {
  model::RouteView view;
  view.policy = server.route;
  const model::State state = store_->snapshot();
  auto effective = model::ResolveServerRoute(state.preferences, server);
  // A policy that cannot be resolved still yields a view with the stored route; the other fields
  // keep their defaults.
  if (!effective) return view;
  view.effectivePolicy = *effective;
  const std::string current = model::RouteFingerprint(*effective);
  // One outdated session is enough. With current "b", live values "" and "b" need no reconnect,
  // while "a" and "b" do; an empty list needs none.
  view.reconnectRequired = std::any_of(liveFingerprints.begin(), liveFingerprints.end(),
                                       [&](const std::string& fp) { return liveFingerprintDiffers(fp, current); });
  return view;
}

model::RouteView RouteResolver::routeViewForSSH(std::string_view liveFingerprint, const model::SSHEntry& entry) const {
  model::RouteView view;
  view.policy = entry.route;
  const model::State state = store_->snapshot();
  auto effective = model::ResolveSSHRoute(state.preferences, entry);
  if (!effective) return view;
  view.effectivePolicy = *effective;
  const model::SSHEntry* bastion = nullptr;
  // A bastion that no longer exists leaves the pointer null, and the fingerprint is made without
  // it instead of failing as resolveSSHIn does.
  if (effective->mode == "bastion") bastion = findEntry(state, effective->bastionEntryId);
  view.reconnectRequired = liveFingerprintDiffers(liveFingerprint, model::RouteFingerprint(*effective, bastion));
  return view;
}

}  // namespace tavix::gateway
