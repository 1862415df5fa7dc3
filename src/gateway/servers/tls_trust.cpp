/*
 * Decides which TLS identity a server record may be stored with, and issues the one-time tickets
 * that carry an accepted identity from one request to a later one. verifyServerTLS first settles
 * whether the address is plain HTTP or HTTPS, then observes the certificate and weighs it against
 * a ticket, the pinned identity, the system's trust and the user's confirmation, in that order.
 * Origins and fingerprints are normalised before they are compared, so case or stray spaces in an
 * origin do not matter. The ticket table is shared between requests and guarded by its own mutex.
 */
#include "gateway/servers/tls_trust.h"

#include "base/text.h"
#include "gateway/servers/server_input.h"
#include "gateway/servers/servers_runtime.h"
#include "linkclient/certificate_observe.h"
#include "linkclient/endpoint.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

std::string normalizedOrigin(std::string_view origin) { return base::toLowerAscii(base::trimSpace(origin)); }

// A question about a certificate the user has not accepted.
base::Error unknownCertificate(const linkclient::CertificateInfo& info, std::string_view cause) {
  return linkclient::certificateError(linkclient::kCertUnknown, info, base::Error::msg(std::string(cause)));
}

// The certificate seen, under the fingerprint as the check normalised it,
// against the pinned identity.
base::Error mismatchedCertificate(linkclient::CertificateInfo info, std::string_view observedFingerprint,
                                  std::string_view pinnedOrigin, std::string_view pinnedFingerprint,
                                  std::string_view cause) {
  // The info is a by-value copy, so the caller's observed certificate keeps its own spelling.
  info.fingerprint = std::string(observedFingerprint);
  return linkclient::certificateMismatch(info, pinnedOrigin, pinnedFingerprint, base::Error::msg(std::string(cause)));
}

// Tells a certificate outside its validity dates from every other failure, including errors that
// carry no certificate at all.
bool isValidityRefusal(const base::Error& err) {
  const auto* cert = linkclient::asCertificateError(err);
  return cert != nullptr && (cert->code == linkclient::kCertExpired || cert->code == linkclient::kCertNotYetValid);
}

}  // namespace

// The ticket and the scope do not count as confirmation, and the texts are tested untrimmed.
bool TlsTrustInput::hasManualConfirmation() const {
  return !observedFingerprint.empty() || !expectedOrigin.empty() || !expectedFingerprint.empty() || replaceExisting;
}

// ------------------------------------------------------------------ tickets

TlsTrustTickets::TlsTrustTickets(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

std::string TlsTrustTickets::remember(std::string_view scope, const model::Server& record) {
  const std::string origin = normalizedOrigin(record.tlsOrigin);
  const std::string fingerprint = linkclient::NormalizeFingerprint(record.tlsFingerprint);
  // An empty part would make a ticket that binds to less than scope, origin and fingerprint
  // together, so none is issued.
  if (scope.empty() || origin.empty() || fingerprint.empty()) return {};
  auto raw = random_->bytes(kTLSTrustTicketBytes);
  if (!raw) return {};
  std::string ticket = base::hexEncode(*raw);
  const base::Time now = clock_->now();
  std::lock_guard lock(mu_);
  // Issuing is the only step that sweeps the table, so tickets never presented stay until the next
  // one is issued. The bound matches consume: a ticket issued at second 0 is good through second
  // 119 and expired at 120.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
  tickets_[ticket] = Ticket{std::string(scope), origin, fingerprint, now.add(kTLSTrustTicketLifetime)};
  return ticket;
}

bool TlsTrustTickets::consume(std::string_view ticket, std::string_view scope, std::string_view origin,
                              std::string_view fingerprint) {
  const base::Time now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  // Copied because the erase destroys the entry. Erasing before the checks, under the same lock as
  // the lookup, lets only one of two concurrent callers use a ticket, and spends it even on a
  // wrong scope.
  const Ticket t = it->second;
  tickets_.erase(it);
  if (t.expiresAt <= now) return false;
  return t.scope == scope && normalizedOrigin(origin) == t.origin &&
         linkclient::NormalizeFingerprint(fingerprint) == t.fingerprint;
}

void TlsTrustTickets::drop(std::string_view ticket) {
  std::lock_guard lock(mu_);
  if (auto it = tickets_.find(ticket); it != tickets_.end()) tickets_.erase(it);
}

// Includes expired tickets that have not been swept yet.
size_t TlsTrustTickets::size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

// -------------------------------------------------------------------- scope

std::string trustScopeRouteFingerprint(const model::RoutePolicy& effectiveRoute) {
  model::RoutePolicy route = effectiveRoute;
  route.proxy.secretRevision = 0;
  return model::RouteFingerprint(route);
}

// The scope ties a ticket to one target, so a ticket from testing one server or route does not fit
// another. A Tavix ID takes precedence over the base URL when both are set; the prefixes keep an
// ID and an address of the same text apart.
std::string tlsTrustScope(const model::Server& record, const ResolvedRoute& route) {
  std::string target;
  if (!base::isBlank(record.tavixId)) {
    target = "tavix:" + base::toLowerAscii(base::trimSpace(record.tavixId));
  } else {
    target = "address:" + withoutTrailingSlashes(base::toLowerAscii(base::trimSpace(record.baseUrl)));
  }
  std::string scope = target;
  // Appended as a character, since a "\0" literal would be read as an empty string and add
  // nothing. The separator keeps the end of one part from being read as the start of the next.
  scope.push_back('\0');
  scope += model::NormalizeAdminPath(record.adminPath);
  scope.push_back('\0');
  scope += trustScopeRouteFingerprint(route.view.effectivePolicy);
  return scope;
}

bool isHTTPSAddress(std::string_view address) {
  const auto t = base::trimSpace(address);
  return t.size() >= 8 && base::equalFoldAscii(t.substr(0, 8), "https://");
}

bool isHTTPAddress(std::string_view address) {
  const auto t = base::trimSpace(address);
  return t.size() >= 7 && base::equalFoldAscii(t.substr(0, 7), "http://");
}

bool hasImplicitScheme(std::string_view address) {
  const auto t = base::trimSpace(address);
  return !t.empty() && t.find("://") == std::string_view::npos;
}

// ------------------------------------------------------------- verification

asio::awaitable<base::Result<model::Server>> verifyServerTLS(TlsVerifyContext ctx, model::Server record,
                                                             TlsTrustInput input) {
  // A malformed address ends here, before any network traffic.
  auto parsed = linkclient::ParseAddressWithTLS(record.baseUrl, record.tlsOrigin, record.tlsFingerprint);
  if (!parsed) co_return base::fail(parsed.error());
  linkclient::Endpoint endpoint = std::move(*parsed);
  endpoint.adminPath = model::NormalizeAdminPath(record.adminPath);
  endpoint.entryQuery = record.entryQuery;
  const linkclient::TlsEnv& tlsEnv = ctx.clientOptions.tlsEnv;

  std::optional<linkclient::CertificateInfo> observed;
  // An address typed without a scheme got http by guess; a port that
  // speaks TLS turns it into an https record.
  if (base::startsWith(endpoint.baseUrl, "http://") && hasImplicitScheme(record.address)) {
    // Plain HTTP is kept only when the probe really yields a session; a client that cannot be
    // built counts as not working.
    bool plainWorks = false;
    if (auto client = clientForServer(ctx.dialer, record, ctx.clientOptions)) {
      auto probe = co_await (*client)->probe(ctx.deadline);
      plainWorks = probe.session.has_value();
    }
    if (!plainWorks) {
      linkclient::Endpoint candidate = endpoint;
      candidate.baseUrl = "https://" + endpoint.baseUrl.substr(std::string_view("http://").size());
      candidate.tlsOrigin.clear();
      candidate.tlsFingerprint.clear();
      auto info = co_await linkclient::ObserveCertificate(ctx.deadline, candidate, ctx.dialer, tlsEnv);
      if (!info) {
        // An expired or not yet valid certificate proves that the port speaks TLS, so the user
        // gets that error. Any other failure leaves the endpoint on HTTP, and the record is
        // returned as plain HTTP below.
        if (isValidityRefusal(info.error())) co_return base::fail(info.error());
      } else if (!info->fingerprint.empty()) {
        endpoint = candidate;
        record.baseUrl = candidate.baseUrl;
        record.address = candidate.managementURL();
        // Kept so that the certificate is not fetched a second time.
        observed = std::move(*info);
      }
    }
  }

  // Plain HTTP has no certificate to hold to, so a leftover pin is removed.
  if (base::startsWith(endpoint.baseUrl, "http://")) {
    record.baseUrl = endpoint.baseUrl;
    record.tlsOrigin.clear();
    record.tlsFingerprint.clear();
    co_return record;
  }

  if (!observed) {
    auto info = co_await linkclient::ObserveCertificate(ctx.deadline, endpoint, ctx.dialer, tlsEnv);
    if (!info) co_return base::fail(info.error());
    observed = std::move(*info);
  }
  const std::string fingerprint = linkclient::NormalizeFingerprint(observed->fingerprint);
  // Later checks rely on a non-empty fingerprint: an absent confirmation normalised to empty text
  // could otherwise equal it.
  if (fingerprint.empty()) co_return base::failMsg(std::string(kEmptyObservedFingerprint));
  const std::string observedOrigin = base::toLowerAscii(observed->origin);
  const std::string confirmedFingerprint = linkclient::NormalizeFingerprint(input.observedFingerprint);
  const std::string expectedOrigin = base::trimmed(input.expectedOrigin);
  const std::string expectedFingerprint = linkclient::NormalizeFingerprint(input.expectedFingerprint);
  const std::string pinnedOrigin = normalizedOrigin(record.tlsOrigin);
  const std::string pinnedFingerprint = linkclient::NormalizeFingerprint(record.tlsFingerprint);
  // The fingerprint alone counts here, while the pin comparison below needs the origin too. A
  // record with only a fingerprint is judged as unpinned, yet accept then writes a complete pin.
  const bool wasPinned = !pinnedFingerprint.empty();
  std::string ticket = base::trimmed(input.ticket);
  bool pinAlways = false;

  // Captures by reference, so it sees pinAlways as set just before the call. A pin is written for
  // a ticket, for a certificate the system does not trust, or where one existed before.
  auto accept = [&]() -> model::Server {
    record.baseUrl = endpoint.baseUrl;
    if (pinAlways || !observed->systemTrusted || wasPinned) {
      record.tlsOrigin = observedOrigin;
      record.tlsFingerprint = fingerprint;
    } else {
      // A certificate the system trusts and that was never pinned keeps
      // following the system's trust.
      record.tlsOrigin.clear();
      record.tlsFingerprint.clear();
    }
    return record;
  };

  // The page repeats a refused save with the user's confirmation while the
  // editor may still hold the ticket of an earlier test; the confirmation is
  // the newer word, so the ticket is given up rather than blocking the save.
  if (!ticket.empty() && (!confirmedFingerprint.empty() || !expectedOrigin.empty() || !expectedFingerprint.empty() ||
                          input.replaceExisting)) {
    if (ctx.tickets) ctx.tickets->drop(ticket);
    ticket.clear();
  }

  // A ticket decides alone, before the pin or the system's trust is looked at. A failed one is
  // refused even for a system-trusted certificate, and so is any ticket when the context has no
  // table.
  if (!ticket.empty()) {
    if (ctx.tickets && ctx.tickets->consume(ticket, input.scope, observedOrigin, fingerprint)) {
      pinAlways = true;
      co_return accept();
    }
    co_return base::fail(unknownCertificate(*observed, kTicketInvalidCause));
  }

  if (!pinnedOrigin.empty() && !pinnedFingerprint.empty()) {
    if (pinnedOrigin == observedOrigin && pinnedFingerprint == fingerprint) co_return accept();
    // Replacing a pin takes the fingerprint seen now and the pin being replaced. If the user
    // confirmed A to B but the record meanwhile holds C, the confirmation is stale; if the server
    // now shows D, the mismatch is asked again.
    if (input.replaceExisting && confirmedFingerprint == fingerprint && !expectedOrigin.empty() &&
        !expectedFingerprint.empty()) {
      if (base::equalFoldAscii(expectedOrigin, pinnedOrigin) && expectedFingerprint == pinnedFingerprint) {
        co_return accept();
      }
      co_return base::fail(
          mismatchedCertificate(*observed, fingerprint, pinnedOrigin, pinnedFingerprint, kConfirmationStaleCause));
    }
    co_return base::fail(
        mismatchedCertificate(*observed, fingerprint, pinnedOrigin, pinnedFingerprint, kPinNoLongerMatchesCause));
  }

  if (observed->systemTrusted) co_return accept();
  // With no pin and no system trust, only a confirmation of exactly this fingerprint passes; an
  // absent one is empty and never matches.
  if (confirmedFingerprint != fingerprint) co_return base::fail(unknownCertificate(*observed, kNotTrustedCause));
  // There is no pin to replace here, so a confirmation that names one was made against a different
  // state of the record.
  if (input.replaceExisting || !expectedOrigin.empty() || !expectedFingerprint.empty()) {
    co_return base::failMsg(std::string(kUnexpectedReplacement));
  }
  co_return accept();
}

// ------------------------------------------------------------------- replies

base::OrderedJson tlsTrustDetail(const linkclient::CertificateError& cert) {
  // Keys in sorted order, like every envelope key.
  base::OrderedJson d = base::OrderedJson::object();
  // No names are sent as null, not as an empty array.
  d["dns_names"] = cert.dnsNames.empty() ? base::OrderedJson(nullptr) : base::toJson(cert.dnsNames);
  d["expected_fingerprint"] = cert.expectedFingerprint;
  d["expected_origin"] = cert.expectedOrigin;
  d["fingerprint"] = cert.fingerprint;
  d["issuer"] = cert.issuer;
  d["not_after"] = cert.notAfter;
  d["not_before"] = cert.notBefore;
  d["origin"] = cert.origin;
  d["subject"] = cert.subject;
  d["system_trusted"] = cert.systemTrusted;
  return d;
}

}  // namespace tavix::gateway
