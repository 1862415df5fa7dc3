/*
 * Builds the backup payload from one state and the secret stores, category by category. Routes are
 * normalised before anything else is decided about them, because the resulting mode and
 * savePassword flag tell whether a proxy password must be fetched. Proxy passwords are looked up
 * under the id of the record that owns the route. The first declared secret that is unreadable or
 * empty ends the build, and the partial payload is dropped.
 */
#include "gateway/backup/export_payload.h"

#include <algorithm>

#include "gateway/backup/backup_errors.h"
#include "model/route.h"

namespace tavix::gateway::backup {
namespace {

// Store failures and absent secrets both become ErrCredentialMissing, so the client gets the same
// 409; the detail stays in the error value.
base::Error missing(std::string_view detail = {}) {
  return detail.empty() ? base::Error::of(ErrCredentialMissing) : base::Error::of(ErrCredentialMissing, detail);
}

model::RoutePolicy exportRoute(const model::RoutePolicy& route) {
  model::RoutePolicy r = model::NormalizeRoutePolicy(route);
  // An empty mode is written out as direct, so the backup states the route explicitly.
  if (r.mode.empty()) r.mode = std::string(model::kRouteDirect);
  return r;
}

// Expects a route from exportRoute. A savePassword flag on a route that is not in proxy mode asks
// for no secret.
bool savesProxyPassword(const model::RoutePolicy& r) { return r.mode == model::kRouteProxy && r.proxy.savePassword; }

// An empty stored password counts as missing, just like no entry at all. Without a proxy store the
// export fails only when a route really needs a password from it.
base::Result<std::string> exportProxyPassword(ExportSources& src, const std::string& ownerId) {
  if (src.proxySecrets == nullptr) return base::fail(missing("proxy secret storage is unavailable"));
  auto got = src.proxySecrets->Get(ownerId);
  if (!got) return base::fail(missing(got.error().message()));
  if (!got->has_value() || (*got)->password.empty()) return base::fail(missing());
  return (*got)->password;
}

}  // namespace

base::Result<configarchive::Payload> buildConfigExportPayload(const std::vector<std::string>& categories,
                                                              const model::State& state, ExportSources src) {
  auto chosen = [&](std::string_view k) {
    return std::find(categories.begin(), categories.end(), k) != categories.end();
  };
  configarchive::Payload out;
  if (chosen(configarchive::kCategoryDesktops)) {
    for (const auto& s : state.servers) {
      configarchive::Desktop d;
      d.sourceId = s.id;
      d.name = s.name;
      d.address = s.address;
      d.tavixId = s.tavixId;
      d.adminPath = s.adminPath;
      d.addressHidden = s.addressHidden;
      d.username = s.username;
      d.note = s.note;
      d.savePassword = s.savePassword;
      d.backgroundMetrics = s.backgroundMetrics;
      d.favorite = s.favorite;
      d.checkIntervalSeconds = s.checkIntervalSeconds;
      d.tlsOrigin = s.tlsOrigin;
      d.tlsFingerprint = s.tlsFingerprint;
      d.route = exportRoute(s.route);
      // Without savePassword the store is not asked and d.password stays empty.
      if (s.savePassword) {
        auto got = src.credentials.Get(s.id);
        if (!got) return base::fail(missing(got.error().message()));
        if (!got->has_value() || (*got)->empty()) return base::fail(missing());
        d.password = std::move(**got);
      }
      if (savesProxyPassword(d.route)) {
        auto pw = exportProxyPassword(src, s.id);
        if (!pw) return base::fail(pw.error());
        d.proxyPassword = std::move(*pw);
      }
      out.desktops.push_back(std::move(d));
    }
  }
  if (chosen(configarchive::kCategorySSH)) {
    for (const auto& e : state.sshEntries) {
      configarchive::SSHRecord r;
      r.sourceId = e.id;
      r.name = e.name;
      r.host = e.host;
      r.port = e.port;
      r.username = e.username;
      r.authType = e.authType;
      r.saveSecret = e.saveSecret;
      r.note = e.note;
      r.favorite = e.favorite;
      r.hostKeyFingerprint = e.hostKeyFingerprint;
      r.route = exportRoute(e.route);
      if (e.saveSecret) {
        auto got = src.sshSecrets.Get(e.id);
        if (!got) return base::fail(missing(got.error().message()));
        if (!got->has_value()) return base::fail(missing());
        const model::SSHSecret& secret = **got;
        // The secret must fit the login type: a private key entry whose stored secret holds just a
        // password is refused, and so is an entry with any other authType. The passphrase is
        // optional and is not checked.
        const bool usable = (e.authType == model::kAuthPassword && !secret.password.empty()) ||
                            (e.authType == model::kAuthPrivateKey && !secret.privateKey.empty());
        if (!usable) return base::fail(missing());
        r.password = secret.password;
        r.privateKey = secret.privateKey;
        r.passphrase = secret.passphrase;
      }
      if (savesProxyPassword(r.route)) {
        auto pw = exportProxyPassword(src, e.id);
        if (!pw) return base::fail(pw.error());
        r.proxyPassword = std::move(*pw);
      }
      out.ssh.push_back(std::move(r));
    }
  }
  // Commands have no secrets, so this category cannot fail.
  if (chosen(configarchive::kCategoryCommands))
    for (const auto& c : state.terminalCommands) out.commands.push_back({c.id, c.name, c.command, c.direct});
  if (chosen(configarchive::kCategoryPreferences)) {
    configarchive::Preferences p;
    p.autoLockMinutes = state.preferences.autoLockMinutes;
    p.startMinimized = state.preferences.startMinimized;
    p.closeToTray = state.preferences.closeToTray;
    p.route = exportRoute(state.preferences.route);
    if (savesProxyPassword(p.route)) {
      // The launcher has no record id of its own, so its proxy password is stored under a fixed
      // owner id. The import uses the same id.
      auto pw = exportProxyPassword(src, std::string(model::kLauncherProxyOwnerId));
      if (!pw) return base::fail(pw.error());
      p.proxyPassword = std::move(*pw);
    }
    out.preferences = std::move(p);
  }
  return out;
}

}  // namespace tavix::gateway::backup
