/*
 * Merges optional editor input over an existing record or the defaults and checks the result rule
 * by rule, returning the text of the first rule that fails. The merge works on a copy, so a
 * rejected input leaves the edited record untouched. The target is settled first, then facts
 * learned from an old target are dropped, and the sign-in, route and polling settings follow. Two
 * comparisons classify what an edit changed, and the last helper carries the confirmation fields
 * over to the TLS check.
 */
#include "gateway/servers/servers_build.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "linkclient/endpoint.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::gateway {

namespace {

// A value that is present wins even when blank, so sending an empty text clears the kept one,
// while an absent key keeps it.
std::string trimmedOr(const std::optional<std::string>& given, std::string_view kept) {
  return given ? base::trimmed(*given) : base::trimmed(kept);
}

}  // namespace

// Wipes the password before the string releases its memory. Declaring a destructor also suppresses
// the implicit move, so handing a BuiltServer on copies the password, and each copy wipes its own.
BuiltServer::~BuiltServer() { OPENSSL_cleanse(password.data(), password.size()); }

model::Server defaultServer() {
  model::Server s;
  s.username = std::string(kDefaultServerUser);
  s.checkIntervalSeconds = kDefaultCheckIntervalSeconds;
  s.backgroundMetrics = true;
  s.route = model::DefaultRoutePolicy();
  return s;
}

base::Result<BuiltServer> buildServer(const model::Server* edited, const ServerInput& in) {
  BuiltServer out;
  model::Server& rec = out.record;
  rec = edited ? *edited : defaultServer();

  // A blank name counts as absent: an edit keeps its old name, while a new record has none to keep
  // and fails the next check.
  if (in.name && !base::isBlank(*in.name)) rec.name = base::trimmed(*in.name);
  if (base::isBlank(rec.name)) return base::failMsg("server name is required");
  if (base::runeCount(base::trimSpace(rec.name)) > kMaxServerNameChars)
    return base::failMsg("server name must be 64 characters or fewer");

  const std::string address = trimmedOr(in.address, rec.address);
  const std::string tavixId = trimmedOr(in.tavixId, rec.tavixId);
  // Both values are already merged with the record. Switching an address server to an ID therefore
  // needs an empty address sent along with the ID; the ID alone would meet the kept address and
  // fail here.
  if (!address.empty() && !tavixId.empty())
    return base::failMsg("fill either a server address or an Tavix ID, not both");
  if (address.empty() && tavixId.empty()) return base::failMsg("a server address or Tavix ID is required");

  std::string tlsOrigin = in.tlsOrigin ? base::trimmed(*in.tlsOrigin) : rec.tlsOrigin;
  std::string tlsFingerprint = in.tlsFingerprint ? base::trimmed(*in.tlsFingerprint) : rec.tlsFingerprint;
  if (tlsOrigin.empty() != tlsFingerprint.empty())
    return base::failMsg("TLS origin and fingerprint must be provided together");

  if (!tavixId.empty()) {
    // The merged pair counts here too, so moving a pinned address server to an ID needs both TLS
    // texts sent empty.
    if (!tlsOrigin.empty() || !tlsFingerprint.empty())
      return base::failMsg("Tavix ID targets cannot store a TLS trust identity");
    auto id = model::NormalizeTavixID(tavixId);
    if (!id) return base::fail(id.error());
    auto entry = model::NormalizeAdminEntry(in.adminPath ? *in.adminPath : rec.adminPath);
    if (!entry) return base::fail(entry.error());
    rec.address.clear();
    rec.baseUrl.clear();
    rec.entryQuery.clear();
    rec.tlsOrigin.clear();
    rec.tlsFingerprint.clear();
    rec.tavixId = std::move(*id);
    rec.adminPath = std::move(*entry);
  } else {
    // A pin belongs to the address it was confirmed for; a new address
    // starts without one, whatever the request carries.
    if (edited && !base::equalFoldAscii(withoutTrailingSlashes(base::trimSpace(edited->address)),
                                        withoutTrailingSlashes(address))) {
      tlsOrigin.clear();
      tlsFingerprint.clear();
    }
    auto endpoint = linkclient::ParseAddressWithTLS(address, tlsOrigin, tlsFingerprint);
    if (!endpoint) return base::fail(endpoint.error());
    // The path found in the address applies unless the input gives a non-blank one. The record's
    // old admin path is not consulted, unlike in the ID branch, which falls back to it.
    if (in.adminPath && !base::isBlank(*in.adminPath)) {
      auto entry = model::NormalizeAdminEntry(*in.adminPath);
      if (!entry) return base::fail(entry.error());
      endpoint->adminPath = std::move(*entry);
    }
    rec.address = address;
    rec.tavixId.clear();
    rec.baseUrl = endpoint->baseUrl;
    rec.adminPath = endpoint->adminPath;
    rec.entryQuery = endpoint->entryQuery;
    rec.tlsOrigin = endpoint->tlsOrigin;
    rec.tlsFingerprint = endpoint->tlsFingerprint;
  }

  // Instance id and version were learned from the old target, so they must not be carried over to
  // a different one.
  if (edited && model::ConnectionTargetKey(*edited) != model::ConnectionTargetKey(rec)) {
    rec.instanceId.clear();
    rec.remoteVersion.clear();
  }
  if (rec.adminPath.empty()) return base::failMsg("server admin path is required");

  if (in.username) rec.username = base::trimmed(*in.username);
  if (in.note) rec.note = base::trimmed(*in.note);
  if (base::runeCount(rec.note) > kMaxServerNoteChars)
    return base::failMsg("server note must be 1024 characters or fewer");
  if (in.addressHidden) rec.addressHidden = *in.addressHidden;
  if (in.savePassword) rec.savePassword = *in.savePassword;
  if (in.backgroundMetrics) rec.backgroundMetrics = *in.backgroundMetrics;
  if (in.favorite) rec.favorite = *in.favorite;
  if (in.checkIntervalSeconds) rec.checkIntervalSeconds = *in.checkIntervalSeconds;
  if (rec.username.empty()) rec.username = std::string(kDefaultServerUser);

  if (in.route) rec.route = *in.route;
  rec.route = model::NormalizeRoutePolicy(rec.route);
  if (rec.route.mode.empty()) rec.route.mode = std::string(model::kRouteDirect);

  // Zero skips the range check as a setting of its own. Otherwise both bounds are included: 10 and
  // 3600 pass, 5 is refused.
  if (rec.checkIntervalSeconds != 0 && (rec.checkIntervalSeconds < model::kMinCheckIntervalSeconds ||
                                        rec.checkIntervalSeconds > model::kMaxCheckIntervalSeconds)) {
    return base::failMsg("check interval must be 0 or between 10 and 3600 seconds");
  }
  // This override raises no error, so a request that turns background metrics on still stores them
  // as off when no password is saved or the interval is 0.
  if (!rec.savePassword || rec.checkIntervalSeconds == 0) rec.backgroundMetrics = false;

  if (in.password) out.password = *in.password;
  return out;
}

bool serverConnectionSettingsChanged(const model::Server& a, const model::Server& b) {
  return a.tavixId != b.tavixId || a.baseUrl != b.baseUrl || a.adminPath != b.adminPath ||
         a.entryQuery != b.entryQuery || a.tlsOrigin != b.tlsOrigin || a.tlsFingerprint != b.tlsFingerprint ||
         model::RouteFingerprint(a.route) != model::RouteFingerprint(b.route);
}

// A newly typed password alone does not show up here, because it is held beside the record in
// BuiltServer and not inside it.
bool serverRuntimeSettingsChanged(const model::Server& a, const model::Server& b) {
  return serverConnectionSettingsChanged(a, b) || a.username != b.username || a.savePassword != b.savePassword;
}

TlsTrustInput tlsTrustInputFromServer(const ServerInput& in) {
  TlsTrustInput t;
  if (in.observedFingerprint) t.observedFingerprint = base::trimmed(*in.observedFingerprint);
  if (in.expectedOrigin) t.expectedOrigin = base::trimmed(*in.expectedOrigin);
  if (in.expectedFingerprint) t.expectedFingerprint = base::trimmed(*in.expectedFingerprint);
  if (in.tlsTrustTicket) t.ticket = base::trimmed(*in.tlsTrustTicket);
  t.replaceExisting = in.replaceExisting.value_or(false);
  return t;
}

}  // namespace tavix::gateway
