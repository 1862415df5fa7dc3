/*
 * Decides whether a backup's category selection, password, manifest and payload obey the format's
 * rules, and reports the first breach as a failed status. validatePayload runs the per-record
 * checks and then the rules that span records, such as unique SSH ids and usable bastions. Routes
 * pass through archiveRoute before they are judged, so the format version handed in decides how
 * they read. Nothing here changes its input or keeps state between calls. validatePayload takes
 * the selection and version as given, so a caller has to establish both first.
 */
#include "configarchive/validate.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "configarchive/errors.h"
#include "linkclient/endpoint.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::configarchive {
namespace {

// Limits ending in Bytes are compared with size(), those ending in Chars with runeCount, so a
// 64-character name may take more than 64 bytes.
constexpr size_t kMaxDesktops = 5000;
constexpr size_t kMaxSSH = 5000;
constexpr size_t kMaxCommands = 200;
constexpr size_t kMaxSourceIdBytes = 128;
constexpr size_t kMaxNameChars = 64;
constexpr size_t kMaxNoteChars = 1024;
constexpr size_t kMaxDesktopPasswordBytes = 2560;
constexpr size_t kMaxSecretBytes = 4096;
constexpr size_t kMaxPrivateKeyBytes = 1048576;
constexpr size_t kMaxCommandChars = 4096;

base::Status invalid(std::string_view why) { return base::fail(base::Error::of(ErrInvalidBackup, why)); }

// The position in kCategories doubles as the canonical order. An unknown key gives -1, which
// callers must rule out before using the result as an index.
int canonicalIndex(std::string_view key) {
  for (size_t i = 0; i < kCategories.size(); ++i)
    if (kCategories[i].key == key) return static_cast<int>(i);
  return -1;
}

bool validName(std::string_view name) { return !base::isBlank(name) && base::runeCount(name) <= kMaxNameChars; }

base::Status validateDesktop(int64_t version, const Desktop& d) {
  if (d.sourceId.size() > kMaxSourceIdBytes) return invalid("desktop source id is too long");
  if (!validName(d.name)) return invalid("desktop name is invalid");
  // The two flags are equal both when neither field is filled and when both are, so exactly one of
  // address and Tavix ID gets through.
  if (base::isBlank(d.address) == base::isBlank(d.tavixId))
    return invalid("desktop needs either an address or a Tavix ID");
  if (base::isBlank(d.username)) return invalid("desktop username is required");
  if (base::runeCount(d.note) > kMaxNoteChars) return invalid("desktop note is too long");
  // Zero is accepted although it lies outside the range; any other value must fall between the two
  // bounds, both included.
  if (d.checkIntervalSeconds != 0 && (d.checkIntervalSeconds < model::kMinCheckIntervalSeconds ||
                                      d.checkIntervalSeconds > model::kMaxCheckIntervalSeconds))
    return invalid("desktop check interval is out of range");
  if (d.password.size() > kMaxDesktopPasswordBytes) return invalid("desktop password is too long");
  // Only this direction is refused: savePassword with an empty password passes.
  if (!d.password.empty() && !d.savePassword) return invalid("desktop password is present but not saved");
  if (d.proxyPassword.size() > kMaxSecretBytes) return invalid("desktop proxy password is too long");
  const bool originBlank = base::isBlank(d.tlsOrigin);
  const bool fingerprintBlank = base::isBlank(d.tlsFingerprint);
  // The address is blank on this branch because of the either-or check above, so there is nothing
  // a TLS origin could be matched with.
  if (!base::isBlank(d.tavixId)) {
    if (!model::NormalizeTavixID(d.tavixId)) return invalid("desktop Tavix ID is invalid");
    if (!originBlank || !fingerprintBlank) return invalid("Tavix ID desktop cannot pin a TLS identity");
  }
  if (originBlank != fingerprintBlank) return invalid("desktop TLS origin and fingerprint go together");
  // A successful parse is not enough: both TLS fields must come back filled, so a pin that the
  // parser drops for this address is refused as well.
  if (!originBlank) {
    auto endpoint = linkclient::ParseAddressWithTLS(d.address, d.tlsOrigin, d.tlsFingerprint);
    if (!endpoint || endpoint->tlsOrigin.empty() || endpoint->tlsFingerprint.empty())
      return invalid("desktop TLS identity does not match its address");
  }
  if (!model::NormalizeAdminEntry(d.adminPath)) return invalid("desktop admin path is invalid");
  // The route is judged as the format version reads it. For version 1 whatever d.route holds is
  // ignored, and a proxy password then fails because the route is direct.
  const model::RoutePolicy route = archiveRoute(version, d.route);
  if (!model::ValidateEntryRoute(route, false, d.sourceId)) return invalid("desktop route is invalid");
  if (!proxyPasswordMatchesRoute(route, d.proxyPassword)) return invalid("desktop proxy password does not match");
  return {};
}

base::Status validateSSH(int64_t version, const SSHRecord& s) {
  if (s.sourceId.size() > kMaxSourceIdBytes) return invalid("SSH source id is too long");
  if (!validName(s.name)) return invalid("SSH name is invalid");
  // Slashes and whitespace are refused anywhere in the host, so a URL, a path or a padded name
  // does not pass as one.
  if (base::isBlank(s.host) || s.host.find_first_of("/\\ \t\r\n") != std::string::npos)
    return invalid("SSH host is invalid");
  if (s.port < 1 || s.port > 65535) return invalid("SSH port is invalid");
  if (base::isBlank(s.username)) return invalid("SSH username is required");
  if (s.authType != model::kAuthPassword && s.authType != model::kAuthPrivateKey)
    return invalid("SSH auth type is invalid");
  if (base::runeCount(s.note) > kMaxNoteChars) return invalid("SSH note is too long");
  if (s.password.size() > kMaxSecretBytes || s.privateKey.size() > kMaxPrivateKeyBytes ||
      s.passphrase.size() > kMaxSecretBytes)
    return invalid("SSH secret is too long");
  // One flag covers all three secrets; a single filled one is enough to fail when saveSecret is
  // off.
  if (!s.saveSecret && (!s.password.empty() || !s.privateKey.empty() || !s.passphrase.empty()))
    return invalid("SSH secret is present but not saved");
  if (s.proxyPassword.size() > kMaxSecretBytes) return invalid("SSH proxy password is too long");
  const model::RoutePolicy route = archiveRoute(version, s.route);
  if (!proxyPasswordMatchesRoute(route, s.proxyPassword)) return invalid("SSH proxy password does not match");
  if (!model::ValidateEntryRoute(route, true, s.sourceId)) return invalid("SSH route is invalid");
  return {};
}

}  // namespace

// Marks each key by its table position, then emits the marked ones in table order, so the caller's
// order is lost: keys at positions 2 and 0 come out as 0, 2. That ascending order is what
// validateManifest demands of a manifest.
base::Result<std::vector<std::string>> normalizeCategories(const std::vector<std::string>& categories) {
  if (categories.empty()) return base::fail(ErrInvalidBackupSelection);
  std::array<bool, kCategories.size()> chosen{};
  for (const auto& key : categories) {
    const int i = canonicalIndex(key);
    if (i < 0 || chosen[static_cast<size_t>(i)]) return base::fail(ErrInvalidBackupSelection);
    chosen[static_cast<size_t>(i)] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kCategories.size(); ++i)
    if (chosen[i]) out.emplace_back(kCategories[i].key);
  return out;
}

// The upper limit counts bytes, the lower one characters. The empty case is settled before the
// minimum, so an optional password may be left out, but one that is given and too short fails even
// when none is required.
base::Status validatePassword(std::string_view password, bool required) {
  if (password.size() > kMaxPasswordBytes) return base::failMsg("backup password is too long");
  if (password.empty()) {
    if (required) return base::fail(ErrBackupPasswordRequired);
    return {};
  }
  if (base::runeCount(password) < kMinPasswordChars)
    return base::failMsg("backup password must contain at least " + std::to_string(kMinPasswordChars) + " characters");
  return {};
}

// The empty mode is replaced after normalising because later checks compare the mode with
// kRouteDirect; left empty, a direct bastion would not be recognised as one.
model::RoutePolicy archiveRoute(int64_t formatVersion, const model::RoutePolicy& route) {
  if (formatVersion < 2) return model::DefaultRoutePolicy();
  model::RoutePolicy out = model::NormalizeRoutePolicy(route);
  if (out.mode.empty()) out.mode = std::string(model::kRouteDirect);
  return out;
}

// On a proxy route the inequality holds in two cases: password present and savePassword set, or
// password empty and savePassword unset. On other routes only an empty password matches.
bool proxyPasswordMatchesRoute(const model::RoutePolicy& route, std::string_view proxyPassword) {
  if (route.mode == model::kRouteProxy) return proxyPassword.empty() != route.proxy.savePassword;
  return proxyPassword.empty();
}

base::Status validatePayload(const std::vector<std::string>& selection, int64_t formatVersion, const Payload& payload) {
  auto selected = [&](std::string_view key) {
    return std::find(selection.begin(), selection.end(), key) != selection.end();
  };
  // Content outside the selection is an error, but a selected category may be empty.
  if ((!selected(kCategoryDesktops) && !payload.desktops.empty()) ||
      (!selected(kCategorySSH) && !payload.ssh.empty()) ||
      (!selected(kCategoryCommands) && !payload.commands.empty()) ||
      (!selected(kCategoryPreferences) && payload.preferences))
    return base::fail(ErrInvalidBackupSelection);

  // Counts are checked before any record is looked at. This also bounds the bastion search below,
  // which scans the SSH list once per bastion route: at most 5000 times 5000 comparisons.
  if (payload.desktops.size() > kMaxDesktops || payload.ssh.size() > kMaxSSH || payload.commands.size() > kMaxCommands)
    return invalid("too many records");

  for (const auto& d : payload.desktops)
    if (auto st = validateDesktop(formatVersion, d); !st) return st;

  // The views point into payload.ssh, which stays unchanged while the set lives. Empty ids are not
  // entered, so several records may lack one.
  std::set<std::string_view> sourceIds;
  for (const auto& s : payload.ssh) {
    if (auto st = validateSSH(formatVersion, s); !st) return st;
    if (!s.sourceId.empty() && !sourceIds.insert(s.sourceId).second) return invalid("SSH source id is repeated");
  }

  // A second pass over the complete list lets a bastion stand after the record that uses it, and
  // runs once the ids are known to be unique.
  for (const auto& s : payload.ssh) {
    const model::RoutePolicy route = archiveRoute(formatVersion, s.route);
    if (route.mode != model::kRouteBastion) continue;
    auto bastion = std::find_if(payload.ssh.begin(), payload.ssh.end(),
                                [&](const SSHRecord& other) { return other.sourceId == route.bastionEntryId; });
    // Requiring a direct bastion rules out chains and loops: a record naming itself finds its own
    // bastion route here and is refused.
    if (bastion == payload.ssh.end() || archiveRoute(formatVersion, bastion->route).mode != model::kRouteDirect)
      return invalid("SSH bastion is missing or not direct");
  }

  for (const auto& c : payload.commands) {
    if (!validName(c.name)) return invalid("command name is invalid");
    if (base::isBlank(c.command) || base::runeCount(c.command) > kMaxCommandChars)
      return invalid("command text is invalid");
  }

  if (payload.preferences) {
    const auto& p = *payload.preferences;
    if (p.autoLockMinutes < model::kMinAutoLockMinutes || p.autoLockMinutes > model::kMaxAutoLockMinutes)
      return invalid("auto-lock minutes are out of range");
    if (p.proxyPassword.size() > kMaxSecretBytes) return invalid("launcher proxy password is too long");
    const model::RoutePolicy route = archiveRoute(formatVersion, p.route);
    if (!model::ValidateManagerRoute(route)) return invalid("launcher route is invalid");
    if (!proxyPasswordMatchesRoute(route, p.proxyPassword)) return invalid("launcher proxy password does not match");
  }
  return {};
}

// The format is checked before the version, so a foreign file is reported as unknown rather than
// as too new. A version above kFormatVersion gets an error of its own, apart from a malformed one.
base::Status validateManifest(const Manifest& m) {
  if (m.format != kFormat) return invalid("unknown format");
  if (m.formatVersion > kFormatVersion) return base::fail(ErrUnsupportedBackupVersion);
  if (m.formatVersion < 1) return invalid("format version is invalid");
  if (m.createdAt.isZero()) return invalid("creation time is missing");
  if (m.categories.empty() || m.categories.size() > kCategories.size()) return invalid("category list is invalid");
  // Positions must rise strictly, which refuses repeats and wrong order in one test: for 0, 2, 2
  // the third entry fails because 2 <= 2. Starting at -1 lets position 0 come first.
  int previous = -1;
  for (const auto& c : m.categories) {
    const int i = canonicalIndex(c.key);
    // The test for i < 0 has to come first, since the table is indexed with i later in the same
    // condition.
    if (i < 0 || c.count < 0 || c.count > kCategories[static_cast<size_t>(i)].maxCount || i <= previous)
      return invalid("category list is invalid");
    previous = i;
  }
  // Credentials are allowed only in an encrypted backup, but an encrypted one need not contain
  // them.
  if (m.encrypted) {
    if (!m.encryption) return invalid("encryption parameters are missing");
  } else if (m.encryption || m.credentialsIncluded) {
    return invalid("unencrypted backup cannot carry encryption parameters or credentials");
  }
  return {};
}

}  // namespace tavix::configarchive
