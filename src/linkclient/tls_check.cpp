/*
 * Decides whether a client trusts the certificate a TLS server presents, standing in for OpenSSL's
 * own chain verification. configureVerifiedContext() installs verifyCallback on the context, and
 * attach() then stores a reference to the connection's state in the SSL, which is how the callback
 * finds its way back to the identity and environment. The callback runs verifyPeerCertificate():
 * leaf dates first, then either the pin or the host name and chain. A refusal is kept in the
 * shared state, because the handshake itself reports a mere error code, and handshakeError() hands
 * it out afterwards. The context must be configured before its connections are made, and attach()
 * must come before the handshake.
 */
#include "linkclient/tls_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/text.h"
#include "route/dialer.h"

namespace tavix::linkclient {

using base::Error;

// Shared by the copies of a PeerCheck and by the SSL it is attached to. The verify callback writes
// failure during the handshake, so read it once the handshake has ended.
struct PeerCheck::State {
  PeerIdentity identity;
  TlsEnv env;
  std::optional<Error> failure;
};

namespace {

using StatePtr = std::shared_ptr<PeerCheck::State>;

// OpenSSL calls this when the SSL is freed, also for an SSL that never got a slot; ptr is then
// null and the delete does nothing.
void freeStateSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<StatePtr*>(ptr); }

// OpenSSL hands out ex-data slots per process; ours is registered once and
// holds a reference to the connection's check, released with the SSL.
int stateSlot() {
  // A function-local static is initialised once even when several threads make their first
  // connection together, so they agree on one index.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStateSlot);
  return slot;
}

// Prints the name into a memory BIO and copies the text out. A missing name or a failed allocation
// gives an empty string.
std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // RFC 2253 order, but UTF-8 kept as it is rather than escaped byte by byte.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text has to be copied before BIO_free().
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, len > 0 ? static_cast<size_t>(len) : 0);
  BIO_free(bio);
  return out;
}

// A missing or unparsable time becomes a default base::Time instead of an error.
base::Time asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  // Certificate times are in GMT. timegm() reads the fields that way, while mktime() would shift
  // them by the local time zone.
  return base::Time::fromUnix(static_cast<int64_t>(::timegm(&tm)));
}

// Collects the DNS entries of the subject alternative names in certificate order, leaving out IP,
// mail and other kinds. The common name is not consulted, so a certificate without the extension
// gives an empty list.
std::vector<std::string> dnsNamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    // The length is passed explicitly because an ASN.1 string may contain a zero byte, at which a
    // plain C string would be cut short.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
  }
  // X509_get_ext_d2i() returned a decoded copy that belongs to the caller, not a part of the
  // certificate.
  GENERAL_NAMES_free(sans);
  return names;
}

// Hashes the public key structure and not the whole certificate, so a certificate renewed with the
// same key keeps its fingerprint and still matches a pin. The 32 digest bytes become 64 hex
// digits.
std::string spkiFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // With der null on entry OpenSSL allocates the output buffer itself, hence the OPENSSL_free()
  // below.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  unsigned char digest[32];
  unsigned int digestLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), digestLen), true);
}

// Common base of certificateError() and certificateMismatch(). The expected origin and fingerprint
// stay empty here; the mismatch path fills them in.
CertificateError certificateDetails(std::string_view code, const CertificateInfo& info, Error cause) {
  CertificateError ce;
  ce.code = std::string(code);
  ce.origin = info.origin;
  ce.subject = info.subject;
  ce.issuer = info.issuer;
  ce.dnsNames = info.dnsNames;
  ce.notBefore = info.notBefore;
  ce.notAfter = info.notAfter;
  ce.fingerprint = info.fingerprint;
  ce.systemTrusted = info.systemTrusted;
  ce.err = std::move(cause);
  return ce;
}

// Validity against the given time, the same for the check and observation.
std::optional<Error> validityError(X509* leaf, const CertificateInfo& info, base::Time now) {
  // Both comparisons are strict, so a certificate is accepted at exactly its notBefore and exactly
  // its notAfter.
  if (now < asn1Time(X509_get0_notBefore(leaf)))
    return certificateError(kCertNotYetValid, info, Error::msg("TLS certificate is not yet valid"));
  if (now > asn1Time(X509_get0_notAfter(leaf)))
    return certificateError(kCertExpired, info, Error::msg("TLS certificate has expired"));
  return std::nullopt;
}

// Host names: SAN DNS entries only, no partial wildcards; IP literals
// against SAN IP entries. Returns the failure text.
std::optional<std::string> hostNameError(X509* leaf, std::string_view serverName) {
  const std::string name(serverName);
  if (route::isIPLiteral(name)) {
    // An IP literal that does not match falls through to the failure text below; it is not tried
    // as a DNS name.
    if (X509_check_ip_asc(leaf, name.c_str(), 0) == 1) return std::nullopt;
  } else if (!name.empty() &&
             X509_check_host(leaf, name.data(), name.size(),
                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                             nullptr) == 1) {
    return std::nullopt;
  }
  // The names are gathered just for the message. With a.example and b.example in the certificate
  // and c.example wanted, it reads "certificate is valid for a.example, b.example, not c.example".
  const auto names = dnsNamesOf(leaf);
  if (names.empty()) return "certificate is not valid for any names, but wanted to match " + name;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return "certificate is valid for " + list + ", not " + name;
}

// Chain verification of the leaf with the other certificates as
// intermediates; X509_V_OK or the X509_V_ERR_* code.
int verifyChain(STACK_OF(X509) * chain, X509_STORE* roots, base::Time now) {
  X509* leaf = sk_X509_value(chain, 0);
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // Starts as an error so that a failed allocation or a failed context setup cannot come out as
  // X509_V_OK.
  int result = X509_V_ERR_UNSPECIFIED;
  if (intermediates != nullptr && ctx != nullptr) {
    // Index 0 is the leaf, so the intermediates start at 1. Pushing takes no reference: the
    // certificates stay owned by chain, which is why sk_X509_free() below releases the stack
    // alone.
    for (int i = 1; i < sk_X509_num(chain); ++i) sk_X509_push(intermediates, sk_X509_value(chain, i));
    if (X509_STORE_CTX_init(ctx, roots, leaf, intermediates) == 1) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      // Without this OpenSSL would use the wall clock and ignore a clock injected through TlsEnv.
      X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.unixSeconds()));
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
      if (result == X509_V_OK && X509_STORE_CTX_get_error(ctx) != X509_V_OK) result = X509_STORE_CTX_get_error(ctx);
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);
  // This runs inside a handshake, and SSL_get_error() looks at the thread's error queue: entries
  // left behind here could be taken for a failure of the handshake.
  ERR_clear_error();
  return result;
}

// Errors that mean no trusted path to a root was found. verifyPeerCertificate() tests for them
// first and reports kCertUnknown; certificateVerificationError() would turn them into a plain
// error without a code.
bool isUnknownAuthority(int err) {
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
      return true;
    default:
      return false;
  }
}

// Reasons why a certificate on an otherwise found path is unusable.
bool isInvalidCertificate(int err) {
  switch (err) {
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_CERT_REVOKED:
      return true;
    default:
      return false;
  }
}

// Called by OpenSSL in place of its own verification: 1 accepts the peer, 0 refuses it.
int verifyCallback(X509_STORE_CTX* storeCtx, void*) {
  // An exception must not unwind through OpenSSL's C frames. If one is thrown, control drops to
  // the refusal at the end, with no failure recorded unless there already was one.
  try {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* slot = ssl == nullptr ? nullptr : static_cast<StatePtr*>(SSL_get_ex_data(ssl, stateSlot()));
    if (slot == nullptr || !*slot) {
      // A connection nobody attached a check to is never trusted.
      X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    PeerCheck::State& state = **slot;
    // In this callback the store context has not built a chain yet; its untrusted list is what the
    // server sent, leaf included and first.
    auto outcome = verifyPeerCertificate(state.identity, X509_STORE_CTX_get0_untrusted(storeCtx), state.env);
    if (outcome) return 1;
    state.failure = outcome.error();
  } catch (...) {
  }
  X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::string CertificateError::text() const { return err ? err->message() : code; }

// The cause supplies the error's text and the code replaces it when there is no cause, the same
// choice as in text().
Error CertificateError::toError() const {
  Error e = err ? *err : Error::msg(code);
  e.withPayload(std::make_shared<CertificateError>(*this));
  return e;
}

const CertificateError* asCertificateError(const Error& e) { return e.as<CertificateError>(); }

Error certificateError(std::string_view code, const CertificateInfo& info, Error cause) {
  return certificateDetails(code, info, std::move(cause)).toError();
}

Error certificateMismatch(const CertificateInfo& info, std::string_view expectedOrigin,
                          std::string_view expectedFingerprint, Error cause) {
  CertificateError ce = certificateDetails(kCertMismatch, info, std::move(cause));
  ce.expectedOrigin = std::string(expectedOrigin);
  ce.expectedFingerprint = std::string(expectedFingerprint);
  return ce.toError();
}

std::shared_ptr<const TrustRoots> TrustRoots::system() {
  X509_STORE* store = X509_STORE_new();
  const bool loaded = store != nullptr && X509_STORE_set_default_paths(store) == 1;
  ERR_clear_error();
  // Tries the allocation once more, so that the object has an empty store to offer; loaded stays
  // false.
  if (store == nullptr) store = X509_STORE_new();
  return std::shared_ptr<const TrustRoots>(new TrustRoots(store, loaded));
}

// The extra reference is the one the destructor drops, so the caller still has to free its own.
std::shared_ptr<const TrustRoots> TrustRoots::fromStore(X509_STORE* store) {
  X509_STORE_up_ref(store);
  return std::shared_ptr<const TrustRoots>(new TrustRoots(store, true));
}

TrustRoots::~TrustRoots() { X509_STORE_free(store_); }

// System roots are not cached: without injected roots, each call builds a new store.
std::shared_ptr<const TrustRoots> TlsEnv::rootsOrSystem() const { return roots ? roots : TrustRoots::system(); }

base::Time TlsEnv::now() const { return clock ? clock->now() : base::Time::now(); }

base::Status configureVerifiedContext(SSL_CTX* ctx) {
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return base::failMsg("configure TLS context: minimum version");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // On a client SSL_VERIFY_PEER is what makes a refusal end the handshake; with SSL_VERIFY_NONE it
  // would go on whatever the callback returned.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, nullptr);
  return {};
}

PeerCheck::PeerCheck(PeerIdentity identity, TlsEnv env)
    : state_(std::make_shared<State>(State{std::move(identity), std::move(env), std::nullopt})) {}

base::Status PeerCheck::attach(SSL* ssl) const {
  if (ssl == nullptr) return base::failMsg("attach TLS check: no connection");
  const std::string& name = state_->identity.serverName;
  if (!name.empty() && !route::isIPLiteral(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return base::failMsg("attach TLS check: server name");
  }
  delete static_cast<StatePtr*>(SSL_get_ex_data(ssl, stateSlot()));
  // Ex-data holds a bare pointer, so the shared_ptr itself goes on the heap. freeStateSlot()
  // deletes it with the SSL, which keeps the state alive even if the PeerCheck has gone by then.
  auto* slot = new StatePtr(state_);
  if (SSL_set_ex_data(ssl, stateSlot(), slot) != 1) {
    delete slot;
    return base::failMsg("attach TLS check: connection data");
  }
  return {};
}

std::optional<Error> PeerCheck::failure() const { return state_->failure; }

Error PeerCheck::handshakeError(const boost::system::error_code& ec) const {
  if (state_->failure) return *state_->failure;
  return Error::msg(ec.message());
}

CertificateInfo certificateInfoFor(std::string_view origin, X509* leaf) {
  CertificateInfo info;
  info.origin = std::string(origin);
  info.subject = nameText(X509_get_subject_name(leaf));
  info.issuer = nameText(X509_get_issuer_name(leaf));
  info.dnsNames = dnsNamesOf(leaf);
  info.notBefore = asn1Time(X509_get0_notBefore(leaf)).rfc3339();
  info.notAfter = asn1Time(X509_get0_notAfter(leaf)).rfc3339();
  info.fingerprint = spkiFingerprint(leaf);
  return info;
}

// Expects errors from a chain verification. The switch picks out the kinds with a message of their
// own, and isInvalidCertificate() sorts the rest. Since some codes stand in both, the switch has
// to come first.
Error certificateVerificationError(int x509Error, const CertificateInfo& details) {
  const std::string text = X509_verify_cert_error_string(x509Error);
  switch (x509Error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return certificateError(kCertHostnameMismatch, details, Error::msg(text));
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return certificateError(kCertInvalid, details, Error::msg("TLS certificate is not authorized to sign: " + text));
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return certificateError(kCertExpired, details, Error::msg("TLS certificate has expired: " + text));
    default:
      break;
  }
  if (isInvalidCertificate(x509Error))
    return certificateError(kCertInvalid, details, Error::msg("TLS certificate is invalid: " + text));
  return Error::msg(text);
}

// Checks run in a fixed order and the first failure is the one reported: no certificate, leaf
// dates, then the pin, or without a pin the host name and the chain.
base::Status verifyPeerCertificate(const PeerIdentity& identity, STACK_OF(X509) * chain, const TlsEnv& env) {
  if (chain == nullptr || sk_X509_num(chain) == 0) return base::failMsg("server did not present a certificate");
  X509* leaf = sk_X509_value(chain, 0);
  const CertificateInfo info = certificateInfoFor(identity.observedOrigin, leaf);
  const base::Time now = env.now();
  // Comes before the pin, so a pinned certificate is refused as well once it is outside its dates.
  if (auto bad = validityError(leaf, info, now)) return base::fail(*bad);

  // With a pin the function ends in this branch, and neither host name nor trust roots are
  // consulted, which lets a self-signed server work. Origin and fingerprint must both match; if
  // both differ, the text names the origin.
  if (!identity.pinnedOrigin.empty()) {
    if (identity.observedOrigin == identity.pinnedOrigin && info.fingerprint == identity.pinnedFingerprint) return {};
    return base::fail(certificateMismatch(info, identity.pinnedOrigin, identity.pinnedFingerprint,
                                          Error::msg(identity.observedOrigin != identity.pinnedOrigin
                                                         ? "TLS origin no longer matches the trusted identity"
                                                         : "TLS certificate public key changed")));
  }

  if (auto hostErr = hostNameError(leaf, identity.serverName)) {
    return base::fail(
        certificateError(kCertHostnameMismatch, info, Error::msg("TLS certificate hostname mismatch: " + *hostErr)));
  }
  // Kept in a local because it may be the sole owner of a freshly loaded store, which has to
  // outlive verifyChain().
  const auto roots = env.rootsOrSystem();
  const int result = verifyChain(chain, roots->store(), now);
  if (result == X509_V_OK) return {};
  if (isUnknownAuthority(result))
    return base::fail(certificateError(kCertUnknown, info, Error::msg(X509_verify_cert_error_string(result))));
  return base::fail(certificateVerificationError(result, info));
}

// Needs no separate date check: verifyChain() applies now to the leaf as well. Roots that failed
// to load give false at once.
bool certificateSystemTrusted(std::string_view serverName, base::Time now, STACK_OF(X509) * chain,
                              const TrustRoots& roots) {
  if (chain == nullptr || sk_X509_num(chain) == 0 || !roots.loaded()) return false;
  X509* leaf = sk_X509_value(chain, 0);
  if (hostNameError(leaf, serverName)) return false;
  return verifyChain(chain, roots.store(), now) == X509_V_OK;
}

}  // namespace tavix::linkclient
