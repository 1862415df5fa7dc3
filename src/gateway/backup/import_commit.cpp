/*
 * Turns a decrypted backup into a new launcher state plus the secrets that go with it, then writes
 * both. prepareConfigImport works on a copy of the current state, gives imported records new ids
 * and collects secrets under those ids, and validatePreparedImport checks the merged result;
 * neither writes to a store. applyPreparedConfigImport then snapshots the old secrets, writes the
 * new ones, replaces the state, resets live sessions and removes what the import replaced. Until
 * the state is replaced a failed write is rolled back; after that, clean-up failures are only
 * logged.
 */
#include "gateway/backup/import_commit.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/text.h"
#include "configarchive/errors.h"
#include "configarchive/validate.h"
#include "gateway/backup/backup_errors.h"
#include "linkclient/endpoint.h"
#include "model/endpoint.h"
#include "model/route.h"
#include "model/validate.h"

namespace tavix::gateway::backup {
namespace {

using configarchive::ErrInvalidBackup;

base::Error invalid(std::string_view why) { return base::Error::of(ErrInvalidBackup, why); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. It overwrites the bytes and leaves the string's length alone.
void wipeText(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

bool chosen(const std::vector<std::string>& categories, std::string_view key) {
  return std::find(categories.begin(), categories.end(), key) != categories.end();
}

// Ids that differ from every current record and from each other.
class IdSource {
 public:
  // One source serves a whole import, so desktops, SSH entries and commands of that import also
  // never share an id.
  IdSource(const model::State& current, base::RandomSource& random) : random_(random) {
    for (const auto& s : current.servers) used_.insert(s.id);
    for (const auto& e : current.sshEntries) used_.insert(e.id);
  }
  base::Result<std::string> next() {
    for (;;) {
      auto id = base::newId(random_);
      if (!id) return base::fail(base::Error::wrap("generate import ID: ", id.error()));
      // insert reports false for an id already taken, and the loop then draws another. Only a
      // failing random source ends it without an id.
      if (used_.insert(*id).second) return *id;
    }
  }

 private:
  base::RandomSource& random_;
  std::set<std::string> used_;
};

// The secret has to match the login type; a password does not help an entry that logs in by
// private key. An unknown type counts as having none.
bool hasSecretFor(const model::SSHEntry& e, const model::SSHSecret& s) {
  if (e.authType == model::kAuthPassword) return !s.password.empty();
  if (e.authType == model::kAuthPrivateKey) return !s.privateKey.empty();
  return false;
}

// Builds the server record without its secrets. A desktop is reached either by Tavix ID or by
// address, and a filled Tavix ID decides for the first. The route is only translated from the
// archive's format version here; the caller still has to pass it through
// prepareImportedProxyRoute.
base::Result<model::Server> importedServer(const configarchive::Desktop& d, const std::string& id,
                                           int64_t formatVersion, base::Time now) {
  model::Server s;
  s.id = id;
  s.name = base::trimmed(d.name);
  s.note = base::trimmed(d.note);
  s.username = base::trimmed(d.username);
  s.addressHidden = d.addressHidden;
  s.savePassword = d.savePassword;
  s.backgroundMetrics = d.backgroundMetrics;
  s.favorite = d.favorite;
  s.checkIntervalSeconds = d.checkIntervalSeconds;
  s.route = configarchive::archiveRoute(formatVersion, d.route);
  s.createdAt = now;
  s.updatedAt = now;
  // A Tavix ID desktop gets no address, base URL or TLS pin, so an archive that supplies a pin as
  // well is refused rather than having it silently dropped.
  if (!base::isBlank(d.tavixId)) {
    if (!base::isBlank(d.tlsOrigin) || !base::isBlank(d.tlsFingerprint))
      return base::fail(invalid("Tavix ID desktop cannot pin a TLS identity"));
    auto tavixId = model::NormalizeTavixID(d.tavixId);
    auto adminPath = model::NormalizeAdminEntry(d.adminPath);
    if (!tavixId || !adminPath) return base::fail(invalid("desktop Tavix ID or admin path is invalid"));
    s.tavixId = *tavixId;
    s.adminPath = *adminPath;
    return s;
  }
  auto endpoint = linkclient::ParseAddressWithTLS(d.address, d.tlsOrigin, d.tlsFingerprint);
  if (!endpoint) return base::fail(invalid("desktop address is invalid"));
  // An admin path given in its own field replaces the one parsed from the address. If it is blank,
  // the parsed one stays.
  if (!base::isBlank(d.adminPath)) {
    auto adminPath = model::NormalizeAdminEntry(d.adminPath);
    if (!adminPath) return base::fail(invalid("desktop admin path is invalid"));
    endpoint->adminPath = *adminPath;
  }
  s.address = base::trimmed(d.address);
  // The connection fields come from the parsed endpoint, not from the archive's text, so they
  // agree with one another. Only address keeps the trimmed original.
  s.baseUrl = endpoint->baseUrl;
  s.adminPath = endpoint->adminPath;
  s.entryQuery = endpoint->entryQuery;
  s.tlsOrigin = endpoint->tlsOrigin;
  s.tlsFingerprint = endpoint->tlsFingerprint;
  return s;
}

}  // namespace

// Wipes the secrets on every way out, including an import that was prepared but failed its checks.
PreparedImport::~PreparedImport() {
  for (auto& d : desktopSecrets) wipeText(d.password);
  for (auto& [id, p] : proxySecrets) wipeText(p.password);
  for (auto& [id, s] : sshSecrets) {
    wipeText(s.password);
    wipeText(s.privateKey);
    wipeText(s.passphrase);
  }
}

// Normalises the route in place and, if its proxy saves a password, files that password in secrets
// under ownerId. previousRevision is the revision the owner has now, or 0 for a new record.
base::Status prepareImportedProxyRoute(model::RoutePolicy& route, std::string_view proxyPassword,
                                       const std::string& ownerId, std::map<std::string, model::ProxySecret>& secrets,
                                       int64_t previousRevision) {
  route = model::NormalizeRoutePolicy(route);
  if (route.mode != model::kRouteProxy) {
    // Proxy settings left over on a route of another mode are cleared, so they do not reach the
    // state, and no secret is filed.
    route.proxy = model::ProxyConfig{};
    return {};
  }
  if (route.proxy.savePassword) {
    if (proxyPassword.empty() || ownerId.empty()) return base::fail(invalid("proxy password is missing"));
    // Counts one up from the owner's present revision: 0 gives 1 and 7 gives 8. The largest int64
    // goes back to 1, since adding to it would overflow.
    route.proxy.secretRevision = previousRevision == std::numeric_limits<int64_t>::max() ? 1 : previousRevision + 1;
    secrets[ownerId] = model::ProxySecret{std::string(proxyPassword)};
    return {};
  }
  // Flag and password must agree in both directions: a saving proxy needs a password, and a proxy
  // that does not save must not bring one.
  if (!proxyPassword.empty()) return base::fail(invalid("proxy password without a saving proxy"));
  route.proxy.secretRevision = 0;
  return {};
}

base::Result<PreparedImport> prepareConfigImport(const std::vector<std::string>& categories, std::string_view mode,
                                                 const model::State& current, const configarchive::Payload& payload,
                                                 const configarchive::Manifest& manifest, base::RandomSource& random,
                                                 const base::Clock& clock) {
  if (mode != kModeAppend && mode != kModeReplace) return base::fail(configarchive::ErrInvalidBackupSelection);
  // Only categories listed in the manifest can be chosen, so a replace cannot empty a category the
  // backup never contained.
  for (const auto& key : categories) {
    const bool listed = std::any_of(manifest.categories.begin(), manifest.categories.end(),
                                    [&](const configarchive::CategoryInfo& c) { return c.key == key; });
    if (!listed) return base::fail(configarchive::ErrInvalidBackupSelection);
  }
  const bool replace = mode == kModeReplace;
  const int64_t version = manifest.formatVersion;
  const base::Time now = clock.now();
  IdSource ids(current, random);

  PreparedImport out;
  // All changes go into this copy, so a failure at any later step leaves the current state as it
  // was.
  out.state = current;
  // The credential store returns only a password, but writing one back also needs the username, so
  // the names are kept for the rollback.
  for (const auto& s : current.servers) out.currentUsernames[s.id] = s.username;
  // The ids that a replace drops are noted now, while the old lists are still there; the apply
  // step uses them to reset sessions and delete secrets.
  if (replace && chosen(categories, configarchive::kCategoryDesktops))
    for (const auto& s : current.servers) out.replacedServers.push_back(s.id);
  if (replace && chosen(categories, configarchive::kCategorySSH))
    for (const auto& e : current.sshEntries) out.replacedSSH.push_back(e.id);

  std::vector<model::Server> servers;
  if (chosen(categories, configarchive::kCategoryDesktops)) {
    for (const auto& d : payload.desktops) {
      auto id = ids.next();
      if (!id) return base::fail(id.error());
      auto server = importedServer(d, *id, version, now);
      if (!server) return base::fail(server.error());
      // The id is new, so the proxy revision starts from 0 and a saved password gets revision 1.
      if (auto st = prepareImportedProxyRoute(server->route, d.proxyPassword, *id, out.proxySecrets, 0); !st)
        return base::fail(st.error());
      if (d.savePassword) out.desktopSecrets.push_back({*id, server->username, d.password});
      servers.push_back(std::move(*server));
    }
  }

  std::vector<model::SSHEntry> entries;
  if (chosen(categories, configarchive::kCategorySSH)) {
    // Maps the ids used in the archive to the new ones. It has to be complete before routes are
    // resolved, because an entry may name a bastion that comes later in the list.
    std::map<std::string, std::string> newIdBySource;
    for (const auto& r : payload.ssh) {
      auto id = ids.next();
      if (!id) return base::fail(id.error());
      const std::string source = base::trimmed(r.sourceId);
      // A repeated source id would make a bastion reference ambiguous. Entries with a blank source
      // id are accepted but stay out of the map, so no route can name them as bastion.
      if (!source.empty() && !newIdBySource.emplace(source, *id).second)
        return base::fail(invalid("SSH source id is repeated"));
      model::SSHEntry e;
      e.id = *id;
      e.name = base::trimmed(r.name);
      e.host = base::trimmed(r.host);
      e.username = base::trimmed(r.username);
      e.note = base::trimmed(r.note);
      e.hostKeyFingerprint = base::trimmed(r.hostKeyFingerprint);
      e.port = r.port;
      e.authType = r.authType;
      e.saveSecret = r.saveSecret;
      e.favorite = r.favorite;
      e.route = configarchive::archiveRoute(version, r.route);
      e.createdAt = now;
      e.updatedAt = now;
      entries.push_back(std::move(e));
    }
    // The first pass added exactly one entry per record or returned, so index i means the same
    // record in both lists.
    for (size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      const auto& r = payload.ssh[i];
      if (e.route.mode == model::kRouteBastion) {
        // Only the archive's own entries are searched. Even when appending, a route cannot lean on
        // an SSH entry that is already in the launcher.
        auto it = newIdBySource.find(e.route.bastionEntryId);
        if (it == newIdBySource.end()) return base::fail(invalid("SSH bastion is not part of the backup"));
        e.route.bastionEntryId = it->second;
      }
      if (auto st = prepareImportedProxyRoute(e.route, r.proxyPassword, e.id, out.proxySecrets, 0); !st)
        return base::fail(st.error());
      // Checked after the rewrite, so the bastion id in the route and e.id are both new ids.
      if (!model::ValidateEntryRoute(e.route, true, e.id)) return base::fail(invalid("SSH route is invalid"));
      if (e.saveSecret) out.sshSecrets[e.id] = model::SSHSecret{r.password, r.privateKey, r.passphrase};
    }
    // A third pass, because a bastion can be judged only once every route is normalised and every
    // secret is filed. It must be direct, which rules out chains: if A goes through B and B goes
    // through C, A is refused. It must also have a saved secret that fits its login type.
    for (const auto& e : entries) {
      if (e.route.mode != model::kRouteBastion) continue;
      auto bastion = std::find_if(entries.begin(), entries.end(),
                                  [&](const model::SSHEntry& b) { return b.id == e.route.bastionEntryId; });
      if (bastion == entries.end() || bastion->route.mode != model::kRouteDirect || !bastion->saveSecret)
        return base::fail(invalid("SSH bastion cannot be used"));
      auto secret = out.sshSecrets.find(bastion->id);
      if (secret == out.sshSecrets.end() || !hasSecretFor(*bastion, secret->second))
        return base::fail(invalid("SSH bastion has no saved secret"));
    }
  }

  std::vector<model::TerminalCommand> commands;
  if (chosen(categories, configarchive::kCategoryCommands)) {
    for (const auto& c : payload.commands) {
      auto id = ids.next();
      if (!id) return base::fail(id.error());
      commands.push_back({*id, base::trimmed(c.name), c.command, c.direct});
    }
  }

  // Counts what was imported, not the totals afterwards: appending 3 desktops to 10 reports 3. The
  // preferences flag is set further down.
  out.counts = {static_cast<int64_t>(servers.size()), static_cast<int64_t>(entries.size()),
                static_cast<int64_t>(commands.size()), false};
  // Only lists of chosen categories are passed in, so a replace leaves the other categories alone.
  // Appended records go after the existing ones.
  auto merge = [&](auto& target, auto& imported) {
    if (replace) target.clear();
    for (auto& r : imported) target.push_back(std::move(r));
  };
  if (chosen(categories, configarchive::kCategoryDesktops)) {
    merge(out.state.servers, servers);
    // After a replace all servers have new ids, so the cache is emptied together with the old
    // list. The SSH cache below is treated the same way.
    if (replace) out.state.metricsCache.clear();
  }
  if (chosen(categories, configarchive::kCategorySSH)) {
    merge(out.state.sshEntries, entries);
    if (replace) out.state.sshSystemCache.clear();
  }
  if (chosen(categories, configarchive::kCategoryCommands)) merge(out.state.terminalCommands, commands);

  // Preferences are overwritten in both modes, as there is no list to append to. If the category
  // is chosen but the payload has none, they stay as they are and counts.preferences remains
  // false.
  if (chosen(categories, configarchive::kCategoryPreferences) && payload.preferences) {
    const auto& p = *payload.preferences;
    model::RoutePolicy route = configarchive::archiveRoute(version, p.route);
    // The launcher's owner id does not change with an import, so its revision continues from the
    // current one: 4 becomes 5 when a new proxy password is saved.
    const int64_t revision = model::NormalizeRoutePolicy(current.preferences.route).proxy.secretRevision;
    if (auto st = prepareImportedProxyRoute(route, p.proxyPassword, std::string(model::kLauncherProxyOwnerId),
                                            out.proxySecrets, revision);
        !st)
      return base::fail(st.error());
    if (!model::ValidateManagerRoute(route)) return base::fail(invalid("launcher route is invalid"));
    // Only these four fields are taken over; the launcher's other preferences keep their current
    // values.
    out.state.preferences.autoLockMinutes = p.autoLockMinutes;
    out.state.preferences.startMinimized = p.startMinimized;
    out.state.preferences.closeToTray = p.closeToTray;
    out.state.preferences.route = route;
    out.counts.preferences = true;
  }
  return out;
}

// Checks the merged state, so when appending, existing records count towards the limits: 4990
// desktops and SSH entries plus 11 imported ones make 5001 and are refused, while exactly 5000
// pass.
base::Status validatePreparedImport(const PreparedImport& prepared) {
  const auto& s = prepared.state;
  if (s.servers.size() + s.sshEntries.size() > 5000 || s.terminalCommands.size() > 200)
    return base::fail(invalid("too many records after the import"));
  // The validation message is put under ErrInvalidBackup so that the client gets a 400 for a bad
  // backup instead of the general 500.
  if (auto st = model::ValidateReplacement(s); !st)
    return base::fail(base::Error::of(ErrInvalidBackup, st.error().message()));
  return {};
}

namespace {

// In this and the two snapshots below, found says that the store held a secret before the import,
// and changed that a write or delete was attempted. Together they choose between restoring,
// deleting and leaving alone.
struct CredentialSnapshot {
  std::string serverId;
  std::string username;
  std::string password;
  bool found = false;
  bool changed = false;
};
struct ProxySnapshot {
  std::string secretId;
  model::ProxySecret secret;
  bool found = false;
  bool changed = false;
};
struct SSHSnapshot {
  std::string entryId;
  model::SSHSecret secret;
  bool found = false;
  bool changed = false;
};

// The secrets as they were before the import, and the undo of the writes
// made so far: SSH, then proxy, then credentials, each from last to first.
class Rollback {
 public:
  explicit Rollback(ImportTargets& t) : t_(t) {}
  // Only wipes the old secrets. Leaving the scope undoes nothing, so each failing write has to
  // call run() itself.
  ~Rollback() {
    for (auto& c : credentials) wipeText(c.password);
    for (auto& p : proxies) wipeText(p.secret.password);
    for (auto& s : ssh) {
      wipeText(s.secret.password);
      wipeText(s.secret.privateKey);
      wipeText(s.secret.passphrase);
    }
  }
  std::vector<CredentialSnapshot> credentials;
  std::vector<ProxySnapshot> proxies;
  std::vector<SSHSnapshot> ssh;

  // Goes on after a failure, logging it, so that one secret that cannot be restored does not keep
  // the others from being put back.
  void run() {
    for (auto it = ssh.rbegin(); it != ssh.rend(); ++it) {
      if (!it->changed) continue;
      // A secret that was there before gets its old value back; one that the import created is
      // deleted.
      if (it->found) {
        if (auto st = t_.sshSecrets.Set(it->entryId, it->secret); !st)
          t_.log.logf("restore SSH credential for %s: %s", it->entryId.c_str(), st.error().message().c_str());
      } else if (auto st = t_.sshSecrets.Delete(it->entryId); !st) {
        t_.log.logf("remove imported SSH credential for %s: %s", it->entryId.c_str(), st.error().message().c_str());
      }
    }
    for (auto it = proxies.rbegin(); it != proxies.rend(); ++it) {
      if (!it->changed || t_.proxySecrets == nullptr) continue;
      if (it->found) {
        if (auto st = t_.proxySecrets->Set(it->secretId, it->secret); !st)
          t_.log.logf("restore proxy credential for %s: %s", it->secretId.c_str(), st.error().message().c_str());
      } else if (auto st = t_.proxySecrets->Delete(it->secretId); !st) {
        t_.log.logf("remove imported proxy credential for %s: %s", it->secretId.c_str(), st.error().message().c_str());
      }
    }
    for (auto it = credentials.rbegin(); it != credentials.rend(); ++it) {
      if (!it->changed) continue;
      if (it->found) {
        if (auto st = t_.credentials.Set(it->serverId, it->username, it->password); !st)
          t_.log.logf("restore desktop credential for %s: %s", it->serverId.c_str(), st.error().message().c_str());
      } else if (auto st = t_.credentials.Delete(it->serverId); !st) {
        t_.log.logf("remove imported desktop credential for %s: %s", it->serverId.c_str(),
                    st.error().message().c_str());
      }
    }
  }

 private:
  ImportTargets& t_;
};

bool holds(const std::vector<model::Server>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const model::Server& s) { return s.id == id; });
}
bool holds(const std::vector<model::SSHEntry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const model::SSHEntry& e) { return e.id == id; });
}

}  // namespace

// The order matters. Old secrets are all read before the first write, so a store that cannot be
// read stops the import with nothing changed. Secrets are written before the state, so the new
// state never refers to secrets that are still to come. Old secrets are deleted last, once the
// state no longer needs them.
base::Status applyPreparedConfigImport(const PreparedImport& p, ImportTargets t) {
  Rollback undo(t);
  // Adds one snapshot per desktop secret, in the same order; the write loop below pairs the two
  // lists by index.
  for (const auto& d : p.desktopSecrets) {
    auto got = t.credentials.Get(d.serverId);
    if (!got) return base::fail(storageError(StorageKind::Credential, got.error()));
    CredentialSnapshot snap{d.serverId, {}, {}, got->has_value(), false};
    if (snap.found) {
      snap.password = std::move(**got);
      auto name = p.currentUsernames.find(d.serverId);
      if (name != p.currentUsernames.end()) snap.username = name->second;
    }
    undo.credentials.push_back(std::move(snap));
  }
  std::vector<std::string> proxyIds;
  for (const auto& [id, secret] : p.proxySecrets) proxyIds.push_back(id);
  const std::string launcher(model::kLauncherProxyOwnerId);
  // Imported preferences without a saved proxy password mean that the launcher's old one will be
  // deleted below, so it needs a snapshot too.
  if (p.counts.preferences && !p.proxySecrets.contains(launcher)) proxyIds.push_back(launcher);
  // The proxy store is required only if there is a proxy secret to write or the launcher's has to
  // be cleared. Past this check, the loops over proxy ids can use the pointer.
  if (!proxyIds.empty() && t.proxySecrets == nullptr)
    return base::fail(storageError(StorageKind::ProxySecret, base::Error::msg("proxy secret storage is unavailable")));
  for (const auto& id : proxyIds) {
    auto got = t.proxySecrets->Get(id);
    if (!got) return base::fail(storageError(StorageKind::ProxySecret, got.error()));
    undo.proxies.push_back({id, got->value_or(model::ProxySecret{}), got->has_value(), false});
  }
  for (const auto& [id, secret] : p.sshSecrets) {
    auto got = t.sshSecrets.Get(id);
    if (!got) return base::fail(storageError(StorageKind::SSHSecret, got.error()));
    undo.ssh.push_back({id, got->value_or(model::SSHSecret{}), got->has_value(), false});
  }

  for (size_t i = 0; i < p.desktopSecrets.size(); ++i) {
    const auto& d = p.desktopSecrets[i];
    auto st = t.credentials.Set(d.serverId, d.username, d.password);
    // Marked before the result is looked at, because a failed Set may still have altered the
    // entry; the rollback then covers this one as well.
    undo.credentials[i].changed = true;
    if (!st) {
      undo.run();
      return base::fail(storageError(StorageKind::Credential, st.error()));
    }
  }
  for (auto& snap : undo.proxies) {
    base::Status st;
    // An id without a new secret can only be the launcher's, added above. Its old secret is
    // deleted if there was one; otherwise st stays at its default and nothing is marked.
    auto it = p.proxySecrets.find(snap.secretId);
    if (it != p.proxySecrets.end()) {
      st = t.proxySecrets->Set(snap.secretId, it->second);
      snap.changed = true;
    } else if (snap.found) {
      st = t.proxySecrets->Delete(snap.secretId);
      snap.changed = true;
    }
    if (!st) {
      undo.run();
      return base::fail(storageError(StorageKind::ProxySecret, st.error()));
    }
  }
  for (auto& snap : undo.ssh) {
    // at() cannot throw here, since the snapshots were made from the keys of this same map.
    auto st = t.sshSecrets.Set(snap.entryId, p.sshSecrets.at(snap.entryId));
    snap.changed = true;
    if (!st) {
      undo.run();
      return base::fail(storageError(StorageKind::SSHSecret, st.error()));
    }
  }
  // The last step that can fail the import. Once it succeeds the rollback is no longer used, and
  // the errors that follow are logged without changing the result.
  if (auto st = t.store.replaceState(p.state); !st) {
    undo.run();
    return base::fail(base::Error::wrap("replace launcher state: ", st.error()));
  }

  // Covers every server in the new state and every one that was replaced, so an append also resets
  // the sessions of servers that were there before. The set keeps an id from being reset twice.
  std::set<std::string> servers;
  for (const auto& s : p.state.servers) servers.insert(s.id);
  servers.insert(p.replacedServers.begin(), p.replacedServers.end());
  for (const auto& id : servers) t.live.resetServer(id);
  std::set<std::string> entries;
  for (const auto& e : p.state.sshEntries) entries.insert(e.id);
  entries.insert(p.replacedSSH.begin(), p.replacedSSH.end());
  for (const auto& id : entries) t.live.resetSSHEntry(id);

  auto deleteProxy = [&](const std::string& id, const char* what) {
    if (t.proxySecrets == nullptr) return;
    if (auto st = t.proxySecrets->Delete(id); !st)
      t.log.logf("remove replaced %s proxy credential for %s: %s", what, id.c_str(), st.error().message().c_str());
  };
  std::vector<std::string> goneServers;
  for (const auto& id : p.replacedServers) {
    // An id that is still in the new state keeps its secrets.
    if (holds(p.state.servers, id)) continue;
    goneServers.push_back(id);
    if (auto st = t.credentials.Delete(id); !st)
      t.log.logf("remove replaced desktop credential for %s: %s", id.c_str(), st.error().message().c_str());
  }
  for (const auto& id : p.replacedSSH) {
    if (holds(p.state.sshEntries, id)) continue;
    if (auto st = t.sshSecrets.Delete(id); !st)
      t.log.logf("remove replaced SSH credential for %s: %s", id.c_str(), st.error().message().c_str());
    deleteProxy(id, "SSH");
  }
  for (const auto& id : goneServers) deleteProxy(id, "desktop");
  if (p.counts.preferences) {
    const auto& route = p.state.preferences.route;
    // If the new launcher route saves no proxy password, no stored one should remain under the
    // launcher's id. The state is already in place, so a failure here is only logged.
    if (!(route.mode == model::kRouteProxy && route.proxy.savePassword) && t.proxySecrets != nullptr) {
      if (auto st = t.proxySecrets->Delete(launcher); !st)
        t.log.logf("remove manager proxy credential: %s", st.error().message().c_str());
    }
  }
  return {};
}

}  // namespace tavix::gateway::backup
