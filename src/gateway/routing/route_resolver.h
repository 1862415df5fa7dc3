// Turns a stored or candidate record into the route it really uses: the
// effective policy after inheritance, the dialer every connection of the
// record goes through, the bastion entry where one is used, and the route
// fingerprint that tells a live session its record has moved on. Saved proxy
// passwords are read when a dialer is made and kept inside it.
//
// Every method takes a snapshot of the state at its start and keeps nothing;
// the resolver itself is a cheap value that any task may use at once. The
// methods read files (the state store's lock, a sealed secret), so a caller
// on a network thread runs them through offload() when it cannot afford a
// short block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "route/dialer.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

// A proxy password the user typed for this one operation; nullopt when none
// was typed. An empty typed text is still a typed password.
using ExplicitPassword = std::optional<std::string>;

inline constexpr std::string_view kLauncherRouteOwner = model::kLauncherProxyOwnerId;

struct ResolvedRoute {
  // Policy: the record's route as stored; EffectivePolicy: after
  // inheritance; ReconnectRequired is always false here.
  model::RouteView view;
  route::Dialer dialer;
  // A copy of the bastion entry when the effective mode is "bastion".
  std::optional<model::SSHEntry> bastion;
  std::string fingerprint;
};

// Same scheme, host (ignoring letter case), port and user name after
// normalising: a saved password of one may be sent to the other.
bool sameProxyTarget(const model::ProxyConfig& a, const model::ProxyConfig& b);

// The owner id of the saved proxy password a record's route uses: the
// launcher's for an inheriting record, its own otherwise.
std::string routeOwnerId(std::string_view recordId, const model::RoutePolicy& ownRoute);

class RouteResolver {
 public:
  // proxySecrets may be null: the launcher then has no saved proxy passwords.
  RouteResolver(std::shared_ptr<const store::Store> store, std::shared_ptr<security::ProxySecretStore> proxySecrets);

  base::Result<ResolvedRoute> resolveManager(const ExplicitPassword& password) const;
  base::Result<ResolvedRoute> resolveServer(const ExplicitPassword& password, const model::Server& server) const;
  base::Result<ResolvedRoute> resolveSSH(const ExplicitPassword& password, const model::SSHEntry& entry) const;
  // The route for testing an edited entry: the saved proxy password is used
  // only for the stored entry's own proxy target and only when nothing was
  // typed. An empty typed password counts as none.
  base::Result<ResolvedRoute> resolveSSHTestRoute(const std::optional<model::SSHEntry>& stored,
                                                  std::string_view typedPassword, model::SSHEntry candidate) const;

  // The dialer of an effective route.
  base::Result<route::Dialer> dialerForRoute(std::string_view ownerId, const ExplicitPassword& password,
                                             const model::RoutePolicy& route) const;
  // The password a proxy dialer of this owner uses.
  base::Result<std::string> proxyPassword(std::string_view ownerId, const ExplicitPassword& password,
                                          const model::ProxyConfig& proxy) const;

  // Route views of the dashboard and the SSH list; a blank live fingerprint
  // stands for no live session.
  model::RouteView routeViewForServer(const model::Server& server,
                                      const std::vector<std::string>& liveFingerprints) const;
  model::RouteView routeViewForSSH(std::string_view liveFingerprint, const model::SSHEntry& entry) const;

 private:
  base::Result<ResolvedRoute> resolveSSHIn(const model::State& state, const ExplicitPassword& password,
                                           const model::SSHEntry& entry) const;

  std::shared_ptr<const store::Store> store_;
  std::shared_ptr<security::ProxySecretStore> proxySecrets_;
};

}  // namespace tavix::gateway
