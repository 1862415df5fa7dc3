/*
 * Connects to an endpoint, completes a TLS handshake without verifying the peer, and describes the
 * certificate it was shown. The address is checked before dialing. Validity dates are judged after
 * the handshake and fail the call, whereas a chain the system roots do not accept is only recorded
 * in the result.
 */
#include "linkclient/certificate_observe.h"

#include <openssl/err.h>

#include <boost/asio/ssl.hpp>

#include "base/text.h"
#include "route/bounded_io.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using base::Error;

namespace {

constexpr std::chrono::seconds kObserveDialTimeout{8};

// An unverified TLS 1.2+ client context: the observation reports what the
// server presents and decides nothing during the handshake.
base::Result<std::unique_ptr<ssl::context>> observingContext() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    // OpenSSL's error queue belongs to the thread, so an entry left here could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return base::failMsg("configure TLS context: minimum version");
  }
  // With session caching and tickets off, each observation makes a full handshake, in which the
  // server presents its certificate.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

}  // namespace

asio::awaitable<base::Result<CertificateInfo>> ObserveCertificate(route::Deadline deadline, Endpoint endpoint,
                                                                  route::Dialer dialer, TlsEnv env) {
  auto checked = normalizeEndpoint(endpoint.baseUrl, endpoint.adminPath, endpoint.entryQuery, endpoint.tlsOrigin,
                                   endpoint.tlsFingerprint, nullptr);
  if (!checked) co_return base::fail(checked.error());
  auto parts = splitBaseUrl(checked->baseUrl);
  if (!parts) co_return base::fail(parts.error());
  if (parts->scheme != "https") co_return base::failMsg("certificate observation requires an HTTPS address");

  // The default dialer has its own limit of 8 seconds; the deadline is passed to whichever dialer
  // is used.
  if (!dialer) dialer = route::NewDirectDialer(kObserveDialTimeout);
  auto conn = co_await dialer("tcp", parts->dialAddress(), deadline);
  if (!conn) co_return base::fail(Error::wrap("connect for TLS certificate: ", conn.error()));

  auto ctx = observingContext();
  if (!ctx) {
    // The stream and its closer do not exist yet, so this exit closes the connection itself.
    boost::system::error_code ignored;
    conn->close(ignored);
    co_return base::fail(ctx.error());
  }
  ssl::stream<route::Conn> stream(std::move(*conn), **ctx);
  // Closing the socket ends the TLS connection too; a close_notify exchange
  // could wait on the peer, and nothing was sent that needs it.
  struct Closer {
    ssl::stream<route::Conn>& s;
    ~Closer() {
      boost::system::error_code ignored;
      s.lowest_layer().close(ignored);
    }
  } closer{stream};

  // Server name indication lets a host with several certificates choose the right one. It carries
  // DNS names only, so IP literals are left out.
  if (!parts->host.empty() && !route::isIPLiteral(parts->host)) {
    SSL_set_tlsext_host_name(stream.native_handle(), parts->host.c_str());
  }
  auto [ec] = co_await route::withDeadline(stream.async_handshake(ssl::stream_base::client, asio::deferred), deadline);
  if (ec) co_return base::fail(Error::msg("TLS handshake for certificate: " + route::ioErrorText(ec)));

  // Both pointers are borrowed from the TLS connection and not freed here; they stay valid while
  // the stream lives, which covers the uses below.
  X509* leaf = SSL_get0_peer_certificate(stream.native_handle());
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle());
  if (leaf == nullptr || chain == nullptr || sk_X509_num(chain) == 0)
    co_return base::failMsg("server did not present a certificate");

  CertificateInfo info = certificateInfoFor(base::toLowerAscii(checked->baseUrl), leaf);
  const base::Time now = env.now();
  const auto notBefore = base::Time::parseRfc3339(info.notBefore);
  const auto notAfter = base::Time::parseRfc3339(info.notAfter);
  // Both ends of the validity period count as valid: a time equal to notBefore or notAfter passes.
  // The errors carry info, so the caller can still show the certificate.
  if (notBefore && now < *notBefore)
    co_return base::fail(certificateError(kCertNotYetValid, info, Error::msg("TLS certificate is not yet valid")));
  if (notAfter && now > *notAfter)
    co_return base::fail(certificateError(kCertExpired, info, Error::msg("TLS certificate has expired")));
  info.systemTrusted = certificateSystemTrusted(parts->host, now, chain, *env.rootsOrSystem());
  co_return info;
}

}  // namespace tavix::linkclient
