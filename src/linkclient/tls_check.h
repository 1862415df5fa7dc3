// Our own check of every TLS connection to a remote instance. OpenSSL's
// verification is replaced: a pinned identity (origin + public-key
// fingerprint) alone decides; otherwise the host name and the chain against
// the trust roots do. Refusals carry a machine-readable code and the
// certificate's details.
//
// Use on the client side:
//   ssl::context ctx{ssl::context::tls_client};
//   configureVerifiedContext(ctx.native_handle());         // once per context
//   ssl::stream<tcp::socket> s{std::move(sock), ctx};
//   PeerCheck check{identity, env};
//   check.attach(s.native_handle());                        // per connection: SNI + our check
//   auto [ec] = co_await s.async_handshake(client, as_tuple(use_awaitable));
//   if (ec) return fail(check.handshakeError(ec));          // CertificateError payload when ours
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavix::linkclient {

// Codes of CertificateError.
inline constexpr std::string_view kCertNotYetValid = "tls_certificate_not_yet_valid";
inline constexpr std::string_view kCertExpired = "tls_certificate_expired";
inline constexpr std::string_view kCertMismatch = "tls_certificate_mismatch";
inline constexpr std::string_view kCertHostnameMismatch = "tls_certificate_hostname_mismatch";
inline constexpr std::string_view kCertUnknown = "tls_certificate_unknown";
inline constexpr std::string_view kCertInvalid = "tls_certificate_invalid";

// What a server presents, as shown to the user before pinning.
struct CertificateInfo {
  std::string origin;
  std::string subject;  // RFC 2253, most specific attribute first
  std::string issuer;
  std::vector<std::string> dnsNames;
  std::string notBefore;    // RFC 3339 UTC, "...Z"
  std::string notAfter;     // RFC 3339 UTC, "...Z"
  std::string fingerprint;  // SHA-256 over the leaf's DER SubjectPublicKeyInfo, upper-case hex
  bool systemTrusted = false;
};

// A TLS trust failure. It travels as the payload of a base::Error whose text
// is err's text (or the code when err is absent); get it back with
// asCertificateError().
struct CertificateError final : base::ErrorPayload {
  std::string code;
  std::string origin;
  std::string expectedOrigin;  // mismatch only
  std::string subject;
  std::string issuer;
  std::vector<std::string> dnsNames;
  std::string notBefore;
  std::string notAfter;
  std::string fingerprint;
  std::string expectedFingerprint;  // mismatch only
  bool systemTrusted = false;
  std::optional<base::Error> err;  // the cause

  std::string text() const;
  base::Error toError() const;  // a base::Error carrying a copy of this payload
};
const CertificateError* asCertificateError(const base::Error& e);

// A refusal of `code` carrying the certificate's details, its system trust
// included, with `cause` as its text.
base::Error certificateError(std::string_view code, const CertificateInfo& info, base::Error cause);
// A kCertMismatch refusal: the certificate seen (info) against the identity
// pinned for the server.
base::Error certificateMismatch(const CertificateInfo& info, std::string_view expectedOrigin,
                                std::string_view expectedFingerprint, base::Error cause);

// A set of trusted roots. Tests inject their own store; the launcher uses the
// system's.
class TrustRoots {
 public:
  // The system's default roots. When they cannot be loaded the store is empty
  // and loaded() is false.
  static std::shared_ptr<const TrustRoots> system();
  // Shares the given store (takes its own reference).
  static std::shared_ptr<const TrustRoots> fromStore(X509_STORE* store);
  ~TrustRoots();
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  X509_STORE* store() const { return store_; }
  bool loaded() const { return loaded_; }

 private:
  TrustRoots(X509_STORE* store, bool loaded) : store_(store), loaded_(loaded) {}
  X509_STORE* store_;
  bool loaded_;
};

// Injected trust roots and clock; empty members mean the system's.
struct TlsEnv {
  std::shared_ptr<const TrustRoots> roots;
  std::shared_ptr<const base::Clock> clock;

  std::shared_ptr<const TrustRoots> rootsOrSystem() const;
  base::Time now() const;
};

// Who we expect at the other end of one connection.
struct PeerIdentity {
  std::string serverName;      // base URL host without port or brackets
  std::string observedOrigin;  // "https://" + host[:port] in lower case
  std::string pinnedOrigin;    // empty: nothing pinned
  std::string pinnedFingerprint;
};

// Sets up a client SSL_CTX for connections checked by PeerCheck: TLS 1.2 at
// least, no session resumption (a resumed session would skip the check), and
// OpenSSL's chain verification replaced by ours. A connection on such a
// context without an attached PeerCheck is refused.
base::Status configureVerifiedContext(SSL_CTX* ctx);

// Our check for one connection. attach() before the handshake; afterwards
// failure() holds the refusal, if our check made one. Copies share state, and
// the SSL keeps its own reference, so the object may move or die freely.
class PeerCheck {
 public:
  PeerCheck(PeerIdentity identity, TlsEnv env);

  // Links the check to the SSL and sets SNI from the server name (not for IP
  // literals) and the expected host for the record.
  base::Status attach(SSL* ssl) const;

  std::optional<base::Error> failure() const;
  // The error to report for a failed handshake: our refusal when there is
  // one, otherwise a plain error with the handshake's own text.
  base::Error handshakeError(const boost::system::error_code& ec) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The check itself, on the chain the server sent (leaf first).
base::Status verifyPeerCertificate(const PeerIdentity& identity, STACK_OF(X509) * chain, const TlsEnv& env);

// The details of a leaf certificate under the given origin (systemTrusted false).
CertificateInfo certificateInfoFor(std::string_view origin, X509* leaf);

// Whether the leaf verifies against the roots, with the chain's other
// certificates as intermediates, for the server name, at the given time.
bool certificateSystemTrusted(std::string_view serverName, base::Time now, STACK_OF(X509) * chain,
                              const TrustRoots& roots);

// Maps a chain verification error (X509_V_ERR_*) to a CertificateError, or a
// plain error when it is none of the known kinds.
base::Error certificateVerificationError(int x509Error, const CertificateInfo& details);

}  // namespace tavix::linkclient
