/*
 * Decides whether a launcher state is consistent, and normalises one first when it is meant as a
 * replacement. Records are checked one by one for identity, completeness and route; then the links
 * between them are followed, from SSH entry to bastion and from cache to record. Checking stops at
 * the first problem, and its message is returned as an invalid launcher state. The normalising
 * step doesn't fail: text it can't interpret is kept for the checks to report.
 */
#include "model/validate.h"

#include <set>

#include "base/text.h"
#include "model/endpoint.h"
#include "model/route.h"
#include "model/urlparse.h"

namespace tavix::model {
namespace {

using base::Error;
using base::quote;

std::unexpected<Error> invalid(std::string_view detail) {
  return base::fail(Error::of(ErrInvalidLauncherState, detail));
}

// An empty text passes, so callers must check the length themselves.
bool isHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

base::Status validateServers(const State& state) {
  std::set<std::string, std::less<>> seen;
  for (const Server& server : state.servers) {
    // The id is checked before anything else because the later messages use it to name the
    // desktop.
    if (server.id.empty()) return invalid("desktop ID is required");
    if (!IsRecordId(server.id)) return invalid("desktop ID " + quote(server.id) + " is invalid");
    if (!seen.insert(server.id).second) return invalid("duplicate desktop ID " + quote(server.id));
    // An admin path of slashes only is not blank but normalises to nothing,
    // which the next load would refuse.
    if (base::isBlank(server.name) || base::isBlank(server.adminPath) || NormalizeAdminPath(server.adminPath).empty())
      return invalid("desktop " + quote(server.id) + " is incomplete");
    // The message from validateServerTarget already names the desktop, so no prefix is added,
    // unlike for the route error below.
    if (auto st = validateServerTarget(server); !st) return invalid(st.error().message());
    if (auto st = ValidateEntryRoute(server.route, false, server.id); !st)
      return invalid("desktop " + quote(server.id) + " has an invalid route: " + st.error().message());
    const int64_t interval = server.checkIntervalSeconds;
    // Zero is accepted as a value of its own outside the permitted range.
    if (interval != 0 && (interval < kMinCheckIntervalSeconds || interval > kMaxCheckIntervalSeconds))
      return invalid("desktop " + quote(server.id) + " has an invalid check interval");
  }
  return {};
}

base::Status validateSSHEntries(const State& state) {
  std::set<std::string, std::less<>> seen;
  for (const SSHEntry& entry : state.sshEntries) {
    if (entry.id.empty()) return invalid("SSH entry ID is required");
    if (!IsRecordId(entry.id)) return invalid("SSH entry ID " + quote(entry.id) + " is invalid");
    if (!seen.insert(entry.id).second) return invalid("duplicate SSH entry ID " + quote(entry.id));
    // authType is compared exactly as stored, with no trimming or case folding.
    if (base::isBlank(entry.name) || base::isBlank(entry.host) || base::isBlank(entry.username) || entry.port < 1 ||
        entry.port > 65535 || (entry.authType != kAuthPassword && entry.authType != kAuthPrivateKey))
      return invalid("SSH entry " + quote(entry.id) + " is invalid");
    // Bastions are allowed here, but this looks at one entry alone; validateBastions later checks
    // that the target exists.
    if (auto st = ValidateEntryRoute(entry.route, true, entry.id); !st)
      return invalid("SSH entry " + quote(entry.id) + " has an invalid route: " + st.error().message());
  }
  return {};
}

// Routes are read in their normalised form here: the route check above
// accepts " Bastion ", which the next load normalises into a bastion route,
// so the bastion rules must hold for it now.
base::Status validateBastions(const State& state) {
  for (const SSHEntry& entry : state.sshEntries) {
    const RoutePolicy route = NormalizeRoutePolicy(entry.route);
    if (route.mode != kRouteBastion) continue;
    const SSHEntry* bastion = nullptr;
    for (const SSHEntry& candidate : state.sshEntries) {
      // Stopping at the first match is enough, since validateSSHEntries has already refused
      // duplicate ids.
      if (candidate.id == route.bastionEntryId) {
        bastion = &candidate;
        break;
      }
    }
    if (bastion == nullptr)
      return invalid("SSH entry " + quote(entry.id) + " references missing bastion " + quote(route.bastionEntryId));
    // Limits a connection to one hop: if A goes through B, B can't go through C. The defaulted
    // form is used so that a bastion with an empty mode is judged by the route it would really
    // get.
    if (NormalizeRouteWithDefault(bastion->route).mode != kRouteDirect)
      return invalid("SSH bastion " + quote(bastion->id) + " must use a direct route");
    if (!bastion->saveSecret) return invalid("SSH bastion " + quote(bastion->id) + " must have a saved credential");
  }
  return {};
}

base::Status validateCommands(const State& state) {
  std::set<std::string, std::less<>> seen;
  for (const TerminalCommand& command : state.terminalCommands) {
    // Command ids are optional: several commands may have an empty one, and only filled ids must
    // be unique.
    if (!command.id.empty() && !seen.insert(command.id).second)
      return invalid("duplicate command ID " + quote(command.id));
    if (base::isBlank(command.name) || base::isBlank(command.command)) return invalid("terminal command is incomplete");
  }
  return {};
}

// Cached data must belong to an existing record, so code that removes a server or SSH entry must
// also remove its cache entry, or the state fails here.
base::Status validateCaches(const State& state) {
  std::set<std::string, std::less<>> servers, entries;
  for (const Server& s : state.servers) servers.insert(s.id);
  for (const SSHEntry& e : state.sshEntries) entries.insert(e.id);
  for (const auto& [id, snapshot] : state.metricsCache) {
    if (!servers.contains(id)) return invalid("metrics cache references missing desktop " + quote(id));
    if (snapshot.observedAt.isZero()) return invalid("metrics cache for desktop " + quote(id) + " has no timestamp");
  }
  for (const auto& [id, info] : state.sshSystemCache) {
    if (!entries.contains(id)) return invalid("SSH system cache references missing entry " + quote(id));
    // A collection that failed may lack a time as long as it holds an error; metrics above need a
    // time in every case.
    if (info.collectedAt.isZero() && info.error.empty())
      return invalid("SSH system cache for entry " + quote(id) + " has no timestamp");
  }
  return {};
}

}  // namespace

bool IsRecordId(std::string_view id) {
  if (id.size() != kRecordIdLength) return false;
  for (char c : id) {
    // Upper-case digits are refused. Ids are compared byte for byte, so one spelling per id keeps
    // the duplicate and reference checks reliable.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string normalizeTLSOrigin(std::string_view text) {
  std::string origin = base::trimmed(text);
  if (origin.empty()) return origin;
  if (auto normalized = HttpsOrigin(origin)) return *normalized;
  // Text that isn't an HTTPS origin is returned trimmed, not cleared, so validateTLSIdentity can
  // refuse it instead of the setting vanishing silently.
  return origin;
}

std::string normalizeTLSFingerprint(std::string_view text) {
  // Upper-casing comes first so that "sha256:" matches as well, and the prefix goes before the
  // colons, which it needs to be recognised. "sha256:ab:cd" becomes "ABCD".
  std::string fp = base::toUpperAscii(base::trimSpace(text));
  if (base::startsWith(fp, "SHA256:")) fp.erase(0, 7);
  if (base::startsWith(fp, "SHA-256:")) fp.erase(0, 8);
  std::erase_if(fp, [](char c) { return c == ':' || c == ' '; });
  return fp;
}

// Takes the state by value and changes that copy. Preferences, servers and SSH entries all get the
// default route for an empty mode, which the route validators would otherwise refuse.
State normalizeState(State state) {
  state.preferences.route = NormalizeRouteWithDefault(state.preferences.route);
  for (Server& server : state.servers) {
    server.tavixId = base::toLowerAscii(base::trimSpace(server.tavixId));
    server.adminPath = NormalizeAdminPath(server.adminPath);
    server.tlsOrigin = normalizeTLSOrigin(server.tlsOrigin);
    server.tlsFingerprint = normalizeTLSFingerprint(server.tlsFingerprint);
    server.route = NormalizeRouteWithDefault(server.route);
  }
  for (SSHEntry& entry : state.sshEntries) entry.route = NormalizeRouteWithDefault(entry.route);
  return state;
}

base::Status validateTLSIdentity(const Server& server) {
  const std::string origin = base::trimmed(server.tlsOrigin);
  const std::string fingerprint = base::trimmed(server.tlsFingerprint);
  // Having no TLS identity at all is valid; one half without the other fails in the checks below.
  if (base::isBlank(origin) && base::isBlank(fingerprint)) return {};
  auto canonical = HttpsOrigin(origin);
  if (!canonical || *canonical != origin) return base::failMsg("TLS origin must be an HTTPS origin");
  if (fingerprint.size() != 64 || !isHexText(fingerprint))
    return base::failMsg("TLS fingerprint must be a SHA-256 hex value");
  // A server reached by Tavix ID has no address to compare the origin with.
  if (!base::isBlank(server.tavixId)) return {};
  // The variable hides the namespace name only for plain use: before "::" the compiler skips
  // variables, so base::toLowerAscii below still resolves.
  auto base = ParseUrl(base::trimSpace(server.baseUrl));
  if (!base || base->scheme != "https" || base->host.empty())
    return base::failMsg("TLS trust requires an HTTPS server address");
  if ("https://" + base::toLowerAscii(base->host) != origin)
    return base::failMsg("TLS origin does not match the server address");
  return {};
}

base::Status validateServerTarget(const Server& server) {
  // Quoted only for a message: a state of thousands of servers is checked
  // on every save.
  const auto id = [&] { return quote(server.id); };
  // Either field alone counts as direct, so a half-filled address gets the more exact message
  // further down.
  const bool direct = !base::isBlank(server.address) || !base::isBlank(server.baseUrl);
  const bool byTavixId = !base::isBlank(server.tavixId);
  // Equal flags mean both ways of reaching the server are set or neither is; exactly one is
  // required.
  if (direct == byTavixId) return base::failMsg("desktop " + id() + " must use either an address or an Tavix ID");
  if (byTavixId) {
    if (!NormalizeTavixID(server.tavixId)) return base::failMsg("desktop " + id() + " has an invalid Tavix ID");
    if (!base::isBlank(server.tlsOrigin) || !base::isBlank(server.tlsFingerprint))
      return base::failMsg("Tavix ID desktop " + id() + " cannot persist a TLS trust identity");
    return {};
  }
  if (base::isBlank(server.address) || base::isBlank(server.baseUrl))
    return base::failMsg("desktop " + id() + " is missing its direct address");
  // True when exactly one of the two is blank, as origin and fingerprint are valid only as a pair.
  if (base::isBlank(server.tlsOrigin) != base::isBlank(server.tlsFingerprint))
    return base::failMsg("desktop " + id() + " has an incomplete TLS trust identity");
  if (auto st = validateTLSIdentity(server); !st)
    return base::failMsg("desktop " + id() + " has an invalid TLS trust identity: " + st.error().message());
  return {};
}

base::Status validateState(const State& state) {
  // Versions from 0 up to the current one pass; a state from a newer format is refused.
  if (state.version > kStateVersion || state.version < 0)
    return invalid("version " + std::to_string(state.version) + " is not supported");
  // Salt and hash must be both present or both empty.
  if (state.pin.salt.empty() != state.pin.hash.empty()) return invalid("PIN record is incomplete");
  const int64_t lock = state.preferences.autoLockMinutes;
  if (lock < kMinAutoLockMinutes || lock > kMaxAutoLockMinutes)
    return invalid("auto-lock interval must be between 1 and 120 minutes");
  // Expects normalised routes, as an empty mode is refused here and in the entry checks.
  if (auto st = ValidateManagerRoute(state.preferences.route); !st) return invalid(st.error().message());
  if (auto st = validateServers(state); !st) return st;
  if (auto st = validateSSHEntries(state); !st) return st;
  // Must follow validateSSHEntries, whose unique ids make the bastion lookup unambiguous.
  if (auto st = validateBastions(state); !st) return st;
  if (auto st = validateCommands(state); !st) return st;
  return validateCaches(state);
}

// The normalised copy is dropped after the check, so success doesn't mean the caller's state is
// itself in normalised form.
base::Status ValidateReplacement(const State& state) { return validateState(normalizeState(state)); }

}  // namespace tavix::model
