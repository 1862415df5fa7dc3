// Our certificate check against real TLS listeners presenting certificates
// made by the test: every certificate kind crossed with pinned and unpinned
// identities, judged by code (never by OpenSSL's wording).
#include "linkclient/tls_check.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "route/dialer.h"
#include "support/asio_run.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace tavix::linkclient {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using testsupport::CertProfile;
using testsupport::Identity;
using testsupport::IoRunner;
using testsupport::TlsServer;

// Wall time stands still at the given instant, so certificate dates are judged against a moment
// the test picks. monotonic() keeps running on the real steady clock, so code that measures
// elapsed time is not frozen along with it.
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(base::Time t) : t_(t) {}
  base::Time now() const override { return t_; }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }

 private:
  base::Time t_;
};

// Either ok is true and error is empty, or ok is false and error holds the reason. codeOf()
// reports a failure without a reason as "no error", so a handshake path that forgets to fill it
// shows up in the comparison.
struct TlsOutcome {
  bool ok = false;
  std::optional<base::Error> error;
};

// Connects to the listener with a context prepared by
// configureVerifiedContext; `attach` false leaves the connection without a
// check.
TlsOutcome handshake(uint16_t port, PeerIdentity identity, TlsEnv env, bool attach = true) {
  IoRunner io;
  // The lambda captures nothing and takes its inputs by value. Parameters live in the coroutine
  // frame and survive its suspensions, whereas captures would live in the lambda object.
  return io.run([](uint16_t port, PeerIdentity identity, TlsEnv env, bool attach) -> asio::awaitable<TlsOutcome> {
    // The dial goes to the loopback address whatever name the identity carries. Names such as
    // tavix.test therefore need no DNS and matter just to the certificate check and the server
    // name sent.
    auto conn = co_await route::dialDirect(5s, "tcp", "127.0.0.1:" + std::to_string(port), route::deadlineIn(5s));
    if (!conn) co_return TlsOutcome{false, conn.error()};
    ssl::context ctx(ssl::context::tls_client);
    // This has to come before the stream is built, because an SSL object takes its verification
    // settings from the context at the moment it is created.
    if (auto ok = configureVerifiedContext(ctx.native_handle()); !ok) co_return TlsOutcome{false, ok.error()};
    ssl::stream<route::Conn> stream(std::move(*conn), ctx);
    // The check must stay alive across the handshake: it is attached to the stream's SSL object
    // before, and asked afterwards to explain a failure.
    PeerCheck check(std::move(identity), std::move(env));
    if (attach) {
      if (auto ok = check.attach(stream.native_handle()); !ok) co_return TlsOutcome{false, ok.error()};
    }
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    // The error code from Asio says little more than that the handshake failed. handshakeError()
    // turns it into the error that codeOf() and the tests look into for a certificate code.
    if (ec) co_return TlsOutcome{false, check.handshakeError(ec)};
    // Six bytes is the length of "hello\n", and async_read completes when the buffer is full. In
    // TLS 1.3 the client can finish its handshake before the server has handled the client's last
    // message, so the greeting is what shows that both ends got through.
    std::string hello(6, '\0');
    auto [rec, n] = co_await asio::async_read(stream, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    if (rec || hello != "hello\n") co_return TlsOutcome{false, base::Error::msg("no greeting: " + rec.message())};
    co_return TlsOutcome{true, std::nullopt};
  }(port, std::move(identity), std::move(env), attach));
}

class TlsCheckTest : public ::testing::Test {
 protected:
  TlsCheckTest() : roots_(TrustRoots::fromStore(store_)) {}
  // This gives up the fixture's own reference while roots_ still exists, since members are
  // destroyed after the destructor body. TrustRoots must therefore not rely on the caller keeping
  // the store; emptyRoots() depends on the same rule.
  ~TlsCheckTest() override { X509_STORE_free(store_); }

  // The second field is the clock. With none given, the certificates issued for the present are
  // expected to pass; TheInjectedClockDecidesValidity shows the same field filled in.
  TlsEnv testRoots() const { return TlsEnv{roots_, nullptr}; }
  // A store that exists but trusts nothing: the unknown-authority path
  // without depending on what the machine's system store holds.
  TlsEnv emptyRoots() const {
    X509_STORE* empty = X509_STORE_new();
    auto roots = TrustRoots::fromStore(empty);
    X509_STORE_free(empty);
    return TlsEnv{roots, nullptr};
  }

  static CertProfile profile(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    CertProfile s;
    // The first DNS name doubles as the common name, and a profile with addresses alone gets "ip".
    // The name has to be read here, before dns is moved from below.
    s.commonName = dns.empty() ? "ip" : dns.front();
    s.organization = "Tavix Tests";
    s.dnsNames = std::move(dns);
    s.ipAddresses = std::move(ips);
    return s;
  }

  // The order of these three members matters, because they are initialised as declared: the PKI
  // makes the store, and the constructor then builds roots_ from that store.
  testsupport::TestPki pki_;
  X509_STORE* store_ = pki_.newRootStore();
  std::shared_ptr<const TrustRoots> roots_;
};

// The last two fields are the pinned origin and fingerprint. Leaving both empty asks for the
// ordinary check of chain, host name and dates.
PeerIdentity unpinned(std::string serverName, uint16_t port) {
  return PeerIdentity{serverName, "https://" + serverName + ":" + std::to_string(port), "", ""};
}

PeerIdentity pinned(std::string serverName, uint16_t port, std::string fingerprint, uint16_t pinnedPort = 0) {
  const std::string origin = "https://" + serverName + ":" + std::to_string(port);
  const std::string pinnedOrigin = "https://" + serverName + ":" + std::to_string(pinnedPort == 0 ? port : pinnedPort);
  return PeerIdentity{serverName, origin, pinnedOrigin, std::move(fingerprint)};
}

// Folds an outcome into one string that a table can compare. An error that carries no certificate
// details gets the "plain: " prefix, so it cannot be mistaken for a certificate code and its
// message appears in the test output.
std::string codeOf(const TlsOutcome& o) {
  if (o.ok) return "ok";
  if (!o.error) return "no error";
  const auto* ce = asCertificateError(*o.error);
  return ce != nullptr ? ce->code : "plain: " + o.error->message();
}

TEST_F(TlsCheckTest, CertificateAndPinMatrix) {
  // The valid and reissued leaves share this key, so one fingerprint fits both. The newKey leaf is
  // issued without it and must not match that fingerprint.
  const auto key = testsupport::newKey();
  CertProfile expired = profile({"tavix.test"});
  // Both windows lie a full day away from the present, one behind and one ahead, so a small clock
  // difference cannot move a certificate into its valid period.
  expired.notBefore = -48h;
  expired.notAfter = -24h;
  CertProfile notYet = profile({"tavix.test"});
  notYet.notBefore = 24h;
  notYet.notAfter = 48h;

  const Identity valid = pki_.leaf(profile({"tavix.test", "alt.test"}), key);
  const Identity reissued = pki_.leaf(profile({"tavix.test"}), key);  // same key, new certificate
  const Identity newKey = pki_.leaf(profile({"tavix.test"}));
  const Identity wrongHost = pki_.leaf(profile({"other.test"}));
  const Identity wildcard = pki_.leaf(profile({"*.tavix.test"}));
  // The pattern is chosen to fit: "ap*" would cover "app" if a wildcard were allowed to stand for
  // part of a label, so the refusal for app.tavix.test comes from that rule and not from a
  // different name.
  const Identity partialWildcard = pki_.leaf(profile({"ap*.tavix.test"}));
  const Identity selfSigned = testsupport::selfSigned(profile({"elsewhere.test"}));
  const Identity expiredLeaf = pki_.leaf(expired);
  const Identity notYetLeaf = pki_.leaf(notYet);
  const Identity ipLeaf = pki_.leaf(profile({}, {"127.0.0.1"}));
  Identity noIntermediate = pki_.leaf(profile({"tavix.test"}));
  // The leaf is first in the chain, so cutting to one entry drops the intermediate. The client
  // then has no link between the leaf and the root it trusts.
  noIntermediate.chain.resize(1);
  // A leaf used as the issuer of another leaf is not allowed to sign.
  const Identity signer = pki_.leaf(profile({"signer.test"}));
  Identity underLeaf;
  underLeaf.key = testsupport::newKey();
  // The signer's own issuer is sent as well, so the path does lead to the trusted root. What is
  // left to object to is that the signer is not a CA, which gives kCertInvalid instead of
  // kCertUnknown.
  underLeaf.chain = {
      testsupport::issue(profile({"tavix.test"}), underLeaf.key.get(), signer.chain[0].get(), signer.key.get()),
      signer.chain[0], signer.chain[1]};

  // The fingerprint covers the public key and not the certificate, which is why a certificate
  // re-issued for the same key still satisfies the pin.
  const std::string validFp = testsupport::spkiSha256(key.get());
  const std::string selfFp = testsupport::spkiSha256(selfSigned.key.get());
  const std::string expiredFp = testsupport::spkiSha256(expiredLeaf.key.get());

  // served points at the identities above, which outlive the table. pinnedPortOffset is added to
  // the listener's port, which is not known until the server of that case has started.
  struct Case {
    std::string name;
    const Identity* served;
    std::string serverName;
    std::string pin;  // empty: unpinned
    uint16_t pinnedPortOffset;
    TlsEnv env;
    std::string code;
  };
  const TlsEnv test = testRoots();
  const TlsEnv none = emptyRoots();
  // Read together, the rows fix what a pin replaces. A matching pin passes with empty roots and
  // with another host name, but an expired certificate is still refused. A pin that does not match
  // is refused even when the chain leads to a trusted root.
  const std::vector<Case> cases = {
      {"valid chain", &valid, "tavix.test", "", 0, test, "ok"},
      {"second SAN name", &valid, "alt.test", "", 0, test, "ok"},
      {"name in other letter case", &valid, "TAVIX.test", "", 0, test, "ok"},
      {"unknown root", &valid, "tavix.test", "", 0, none, std::string(kCertUnknown)},
      {"wrong host", &wrongHost, "tavix.test", "", 0, test, std::string(kCertHostnameMismatch)},
      {"wildcard", &wildcard, "app.tavix.test", "", 0, test, "ok"},
      {"partial wildcard refused", &partialWildcard, "app.tavix.test", "", 0, test, std::string(kCertHostnameMismatch)},
      {"self-signed unpinned", &selfSigned, "elsewhere.test", "", 0, test, std::string(kCertUnknown)},
      {"self-signed pinned, other name", &selfSigned, "tavix.test", selfFp, 0, test, "ok"},
      {"expired unpinned", &expiredLeaf, "tavix.test", "", 0, test, std::string(kCertExpired)},
      {"expired pinned", &expiredLeaf, "tavix.test", expiredFp, 0, test, std::string(kCertExpired)},
      {"not yet valid", &notYetLeaf, "tavix.test", "", 0, test, std::string(kCertNotYetValid)},
      {"pinned", &valid, "tavix.test", validFp, 0, none, "ok"},
      {"pinned, same key re-issued", &reissued, "tavix.test", validFp, 0, none, "ok"},
      {"pinned, new key", &newKey, "tavix.test", validFp, 0, test, std::string(kCertMismatch)},
      {"pinned under another port", &valid, "tavix.test", validFp, 1, test, std::string(kCertMismatch)},
      {"IP literal", &ipLeaf, "127.0.0.1", "", 0, test, "ok"},
      {"IP literal not in SAN", &valid, "127.0.0.1", "", 0, test, std::string(kCertHostnameMismatch)},
      {"intermediate not sent", &noIntermediate, "tavix.test", "", 0, test, std::string(kCertUnknown)},
      {"issuer not a CA", &underLeaf, "tavix.test", "", 0, test, std::string(kCertInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh listener for each row makes the handshake count below start from zero.
    TlsServer server(*c.served);
    const uint16_t port = server.port();
    // With offset 0 the pinned origin equals the real one; with offset 1, port 50000 is pinned as
    // 50001. The cast is needed because the sum is computed as int.
    const PeerIdentity id = c.pin.empty()
                                ? unpinned(c.serverName, port)
                                : pinned(c.serverName, port, c.pin, static_cast<uint16_t>(port + c.pinnedPortOffset));
    const TlsOutcome out = handshake(port, id, c.env);
    EXPECT_EQ(codeOf(out), c.code) << (out.error ? out.error->message() : "");
    // A refusal has to happen inside the handshake. A count of 0 shows that the server did not
    // complete one with a client that rejected its certificate.
    EXPECT_EQ(server.handshakes(), c.code == "ok" ? 1 : 0);
  }
}

TEST_F(TlsCheckTest, MismatchCarriesBothIdentitiesAndTheCause) {
  const Identity served = pki_.leaf(profile({"tavix.test"}));
  const std::string servedFp = testsupport::spkiSha256(served.key.get());
  // It has the length of a real fingerprint, so the refusal is about its value and not its form.
  const std::string oldFp(64, 'A');
  TlsServer server(served);
  const uint16_t port = server.port();

  TlsOutcome keyChanged = handshake(port, pinned("tavix.test", port, oldFp), testRoots());
  ASSERT_TRUE(keyChanged.error);
  const auto* ce = asCertificateError(*keyChanged.error);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(keyChanged.error->message(), "TLS certificate public key changed");
  EXPECT_EQ(ce->origin, "https://tavix.test:" + std::to_string(port));
  // The pin names the same port as the connection, so the origins agree and the key is the one
  // thing that changed.
  EXPECT_EQ(ce->expectedOrigin, ce->origin);
  EXPECT_EQ(ce->fingerprint, servedFp);
  EXPECT_EQ(ce->expectedFingerprint, oldFp);

  // The reverse of the case above: the key is right and the pinned port is one higher. The
  // separate message shows that the origin is compared in its own right, even when the key
  // matches.
  TlsOutcome moved =
      handshake(port, pinned("tavix.test", port, servedFp, static_cast<uint16_t>(port + 1)), testRoots());
  ASSERT_TRUE(moved.error);
  EXPECT_EQ(moved.error->message(), "TLS origin no longer matches the trusted identity");
  EXPECT_EQ(asCertificateError(*moved.error)->expectedOrigin, "https://tavix.test:" + std::to_string(port + 1));
}

TEST_F(TlsCheckTest, RefusalsCarryTheLeafDetails) {
  // A self-signed leaf brings its own name as issuer, so subject and issuer are expected to be the
  // same text below.
  const Identity served = testsupport::selfSigned(profile({"tavix.test", "alt.test"}));
  TlsServer server(served);
  const uint16_t port = server.port();
  TlsOutcome out = handshake(port, unpinned("tavix.test", port), testRoots());
  ASSERT_TRUE(out.error);
  const auto* ce = asCertificateError(*out.error);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, kCertUnknown);
  EXPECT_EQ(ce->origin, "https://tavix.test:" + std::to_string(port));
  EXPECT_EQ(ce->subject, "CN=tavix.test,O=Tavix Tests");
  EXPECT_EQ(ce->issuer, "CN=tavix.test,O=Tavix Tests");
  EXPECT_EQ(ce->dnsNames, (std::vector<std::string>{"tavix.test", "alt.test"}));
  EXPECT_TRUE(ce->notBefore.ends_with("Z"));
  EXPECT_TRUE(ce->notAfter.ends_with("Z"));
  // The dates are strings, so this compares text. It agrees with time order because both are
  // expected in one layout that ends in Z and sorts by date.
  EXPECT_LT(ce->notBefore, ce->notAfter);
  EXPECT_EQ(ce->fingerprint, testsupport::spkiSha256(served.key.get()));
  EXPECT_EQ(ce->fingerprint.size(), 64u);
  // Without a pin there is nothing to have expected, so both fields stay empty instead of
  // repeating the served values.
  EXPECT_EQ(ce->expectedOrigin, "");
  EXPECT_EQ(ce->expectedFingerprint, "");
  EXPECT_FALSE(ce->systemTrusted);
  // The cause is dereferenced on the next line, so a missing one has to stop the test here.
  ASSERT_TRUE(ce->err);
  EXPECT_EQ(out.error->message(), ce->err->message());
}

TEST_F(TlsCheckTest, HostNameFailureWrapsTheNameError) {
  // Neither name matches, and both must appear in the message in certificate order, followed by
  // the name that was asked for.
  const Identity served = pki_.leaf(profile({"other.test", "more.test"}));
  TlsServer server(served);
  TlsOutcome out = handshake(server.port(), unpinned("tavix.test", server.port()), testRoots());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "TLS certificate hostname mismatch: certificate is valid for other.test, more.test, not tavix.test");
}

TEST_F(TlsCheckTest, TheInjectedClockDecidesValidity) {
  const Identity served = pki_.leaf(profile({"tavix.test"}));
  TlsServer server(served);
  const uint16_t port = server.port();
  // The same certificate is judged 400 days ahead and 400 days back. This needs the default
  // validity period to start less than 400 days ago and to end within 400 days.
  auto later = std::make_shared<FixedClock>(base::Time::now().add(24h * 400));
  auto earlier = std::make_shared<FixedClock>(base::Time::now().add(-24h * 400));
  EXPECT_EQ(codeOf(handshake(port, unpinned("tavix.test", port), TlsEnv{roots_, later})), kCertExpired);
  EXPECT_EQ(codeOf(handshake(port, unpinned("tavix.test", port), TlsEnv{roots_, earlier})), kCertNotYetValid);
}

TEST_F(TlsCheckTest, ServerNameIsSentForNamesButNotForAddresses) {
  // The certificate covers both the name and the address, so both handshakes succeed and the
  // server name sent is the one thing that differs.
  const Identity served = pki_.leaf(profile({"tavix.test"}, {"127.0.0.1"}));
  TlsServer server(served);
  const uint16_t port = server.port();
  ASSERT_TRUE(handshake(port, unpinned("tavix.test", port), testRoots()).ok);
  EXPECT_EQ(server.lastServerName(), "tavix.test");
  ASSERT_TRUE(handshake(port, unpinned("127.0.0.1", port), testRoots()).ok);
  EXPECT_EQ(server.lastServerName(), "");
}

TEST_F(TlsCheckTest, AConnectionWithoutAnAttachedCheckIsRefused) {
  const Identity served = pki_.leaf(profile({"tavix.test"}));
  TlsServer server(served);
  // The prepared context has to refuse by itself when no check is attached. Forgetting attach()
  // then ends in a failed handshake, not in an unverified connection, and the error is a plain one
  // because no certificate was judged.
  TlsOutcome out = handshake(server.port(), unpinned("tavix.test", server.port()), testRoots(), /*attach=*/false);
  EXPECT_FALSE(out.ok);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(asCertificateError(*out.error), nullptr);
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(CertificateVerificationError, MapsChainErrorsToCodes) {
  CertificateInfo details;
  details.origin = "https://h.example";
  details.fingerprint = std::string(64, 'B');
  // No connection is made here: error numbers go straight into the mapping. x509Error is OpenSSL's
  // verification result, and prefix is the part of the message expected in front of OpenSSL's
  // text.
  struct Case {
    int x509Error;
    std::string code;  // empty: a plain error
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {X509_V_ERR_HOSTNAME_MISMATCH, std::string(kCertHostnameMismatch), ""},
      {X509_V_ERR_INVALID_CA, std::string(kCertInvalid), "TLS certificate is not authorized to sign: "},
      {X509_V_ERR_CERT_HAS_EXPIRED, std::string(kCertExpired), "TLS certificate has expired: "},
      {X509_V_ERR_INVALID_PURPOSE, std::string(kCertInvalid), "TLS certificate is invalid: "},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, std::string(kCertInvalid), "TLS certificate is invalid: "},
      {X509_V_ERR_OUT_OF_MEM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x509Error);
    const base::Error e = certificateVerificationError(c.x509Error, details);
    const auto* ce = asCertificateError(e);
    // Taking the text from the OpenSSL in use keeps the test independent of its wording. The host
    // name row has no prefix, so its whole message is this text.
    const std::string text = X509_verify_cert_error_string(c.x509Error);
    EXPECT_EQ(e.message(), c.prefix + text);
    // Running out of memory says nothing about the certificate, so it must not come back as a
    // certificate error. There are then no details to compare.
    if (c.code.empty()) {
      EXPECT_EQ(ce, nullptr);
      continue;
    }
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, c.code);
    EXPECT_EQ(ce->origin, details.origin);
    EXPECT_EQ(ce->fingerprint, details.fingerprint);
  }
}

TEST(VerifyPeerCertificate, NoCertificateIsAPlainError) {
  // The empty TlsEnv and identity are enough, since the missing certificate has to be reported
  // before trust or names come into it.
  auto r = verifyPeerCertificate(PeerIdentity{"h", "https://h", "", ""}, nullptr, TlsEnv{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server did not present a certificate");
  EXPECT_EQ(asCertificateError(r.error()), nullptr);
}

}  // namespace
}  // namespace tavix::linkclient
