/*
 * Checks a backup payload record by record and stops at the first contradiction, returning
 * ErrInvalidBackup with a short reason. Routes pass through archiveRoute with the payload's format
 * version first, so the route validators and the proxy password rule see the converted form. SSH
 * entries are walked twice, because a bastion may stand later in the list than the entry that
 * names it.
 */
#include "gateway/backup/import_rules.h"

#include <map>

#include "configarchive/errors.h"
#include "configarchive/validate.h"
#include "model/route.h"

namespace tavix::gateway::backup {
namespace {

base::Status invalidImport(std::string_view why) {
  return base::fail(base::Error::of(configarchive::ErrInvalidBackup, why));
}

// The saved secret an auth type needs.
bool hasSecretFor(const configarchive::SSHRecord& r) {
  // An auth type other than these two yields false, so an entry of that type that sets saveSecret
  // is refused.
  if (r.authType == model::kAuthPassword) return !r.password.empty();
  if (r.authType == model::kAuthPrivateKey) return !r.privateKey.empty();
  return false;
}

}  // namespace

// A leftover password counts as a mismatch too: a direct route carrying "x" fails even with
// savePassword set, as the flag matters only in proxy mode.
bool validImportedProxyPassword(std::string_view proxyPassword, const model::RoutePolicy& route) {
  const model::RoutePolicy r = model::NormalizeRoutePolicy(route);
  if (r.mode == model::kRouteProxy && r.proxy.savePassword) return !proxyPassword.empty();
  return proxyPassword.empty();
}

base::Status validateImportedPayload(int64_t formatVersion, const configarchive::Payload& payload) {
  using configarchive::archiveRoute;
  // Desktops and SSH entries share one limit: 3000 plus 2000 pass, one more of either fails.
  if (payload.desktops.size() + payload.ssh.size() > 5000 || payload.commands.size() > 200)
    return invalidImport("too many records");
  for (const auto& d : payload.desktops) {
    if (d.savePassword && d.password.empty()) return invalidImport("desktop declares a saved password it lacks");
    const model::RoutePolicy route = archiveRoute(formatVersion, d.route);
    if (!model::ValidateEntryRoute(route, false, d.sourceId)) return invalidImport("desktop route is invalid");
    if (!validImportedProxyPassword(d.proxyPassword, route))
      return invalidImport("desktop proxy password does not match");
  }
  std::map<std::string, const configarchive::SSHRecord*> bySource;
  for (const auto& s : payload.ssh) {
    if (s.saveSecret && !hasSecretFor(s)) return invalidImport("SSH entry declares a saved secret it lacks");
    const model::RoutePolicy route = archiveRoute(formatVersion, s.route);
    if (!model::ValidateEntryRoute(route, true, s.sourceId)) return invalidImport("SSH route is invalid");
    if (!validImportedProxyPassword(s.proxyPassword, route)) return invalidImport("SSH proxy password does not match");
    // The first entry wins when source IDs repeat, and an entry without one cannot be named as a
    // bastion.
    if (!s.sourceId.empty()) bySource.emplace(s.sourceId, &s);
  }
  for (const auto& s : payload.ssh) {
    const model::RoutePolicy route = archiveRoute(formatVersion, s.route);
    if (route.mode != model::kRouteBastion) continue;
    auto it = bySource.find(route.bastionEntryId);
    if (it == bySource.end()) return invalidImport("SSH bastion is missing");
    const auto& bastion = *it->second;
    // Requiring a direct route keeps the chain to one hop; an entry naming itself fails here,
    // since its own mode is bastion.
    if (archiveRoute(formatVersion, bastion.route).mode != model::kRouteDirect || !bastion.saveSecret ||
        !hasSecretFor(bastion))
      return invalidImport("SSH bastion cannot be used without its saved secret");
  }
  if (payload.preferences) {
    const model::RoutePolicy route = archiveRoute(formatVersion, payload.preferences->route);
    if (!model::ValidateManagerRoute(route)) return invalidImport("launcher route is invalid");
    if (!validImportedProxyPassword(payload.preferences->proxyPassword, route))
      return invalidImport("launcher proxy password does not match");
  }
  return {};
}

}  // namespace tavix::gateway::backup
