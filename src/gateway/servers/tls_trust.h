// Which TLS identity of a remote instance the launcher trusts before it
// stores a server or signs in to it: an upgrade of a plain-HTTP guess to
// HTTPS, acceptance of a system-trusted certificate, the pinned identity
// (origin + public-key fingerprint) and the question to the user (a 409 with
// the certificate's details) when neither decides. A connection test may
// hand out a one-time trust ticket that the following save presents instead
// of asking again.
//
// This only chooses and stores the identity; the check of every later
// connection against the pin is the remote client's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/routing/route_resolver.h"
#include "linkclient/client.h"
#include "linkclient/tls_check.h"
#include "model/records.h"
#include "route/dialer.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kTLSTrustTicketLifetime{120};
// 24 random bytes, written as 48 lower-case hexadecimal characters.
inline constexpr size_t kTLSTrustTicketBytes = 24;

inline constexpr std::string_view kTLSMismatchMessage = "服务器 TLS 证书与已信任指纹不一致，请核对变更后确认。";
inline constexpr std::string_view kTLSUntrustedMessage = "服务器 TLS 证书尚未受信任，请核对指纹后确认。";

inline constexpr std::string_view kTicketInvalidCause = "The TLS trust ticket is invalid or expired";
inline constexpr std::string_view kConfirmationStaleCause = "The TLS confirmation is stale";
inline constexpr std::string_view kPinNoLongerMatchesCause =
    "The TLS certificate no longer matches the trusted identity";
inline constexpr std::string_view kNotTrustedCause = "The TLS certificate is not trusted";
inline constexpr std::string_view kUnexpectedReplacement = "unexpected TLS replacement confirmation";
inline constexpr std::string_view kEmptyObservedFingerprint = "TLS certificate fingerprint is empty";

// The user's confirmation that comes with a request, or a trust ticket. The
// scope is filled in by the caller (tlsTrustScope).
struct TlsTrustInput {
  std::string scope;
  std::string observedFingerprint;
  std::string expectedOrigin;
  std::string expectedFingerprint;
  bool replaceExisting = false;
  std::string ticket;

  bool hasManualConfirmation() const;
};

// The launcher server's table of single-use trust tickets.
class TlsTrustTickets {
 public:
  TlsTrustTickets(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random);

  // Issues a ticket for the record's TLS origin and fingerprint under the
  // scope; empty text when the scope, origin or fingerprint is empty or the
  // random source fails. Expired tickets are swept on the way.
  std::string remember(std::string_view scope, const model::Server& record);
  // True only for a known, unexpired ticket of the same scope, origin and
  // fingerprint. The ticket is gone afterwards whether it matched or not.
  bool consume(std::string_view ticket, std::string_view scope, std::string_view origin, std::string_view fingerprint);
  // Forgets a ticket without judging it.
  void drop(std::string_view ticket);
  size_t size() const;

 private:
  struct Ticket {
    std::string scope;
    std::string origin;
    std::string fingerprint;
    base::Time expiresAt;
  };

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::RandomSource> random_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

// The target (Tavix ID or base URL), the normalised admin path and the
// fingerprint of the effective route, NUL-separated. The route fingerprint
// leaves the proxy's secret revision out: a test runs on the route as typed
// and the save that follows may raise the revision, yet both reach the
// instance the same way.
std::string tlsTrustScope(const model::Server& record, const ResolvedRoute& route);
std::string trustScopeRouteFingerprint(const model::RoutePolicy& effectiveRoute);

bool isHTTPSAddress(std::string_view address);
bool isHTTPAddress(std::string_view address);
bool hasImplicitScheme(std::string_view address);

// What the check needs besides the record.
struct TlsVerifyContext {
  route::Dialer dialer;  // the route's; empty means direct
  route::Deadline deadline;
  linkclient::Client::Options clientOptions;
  TlsTrustTickets* tickets = nullptr;
};

// The record with its accepted identity in base_url, address, tls_origin and
// tls_fingerprint, or an error (a CertificateError for a question to the
// user).
boost::asio::awaitable<base::Result<model::Server>> verifyServerTLS(TlsVerifyContext ctx, model::Server record,
                                                                    TlsTrustInput input);

// The details object of a certificate question (the answer itself is the
// API's: servers_answers.h).
base::OrderedJson tlsTrustDetail(const linkclient::CertificateError& cert);

}  // namespace tavix::gateway
