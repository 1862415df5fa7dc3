// ObserveCertificate against real TLS listeners, directly and through a
// real SOCKS5 proxy.
#include "linkclient/certificate_observe.h"

#include <gtest/gtest.h>

#include "model/records.h"
#include "route/proxy_dial.h"
#include "support/asio_run.h"
#include "support/proxy_peers.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace tavix::linkclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::CertProfile;
using testsupport::IoRunner;

// Holds one of the two: observe() fills info on success and error on failure, which is why the
// tests print error's message when info is missing.
struct Observed {
  std::optional<CertificateInfo> info;
  std::optional<base::Error> error;
};

// Runs one observation to its end on an event loop of its own, so a test can call it like a plain
// function. The default deadline is worked out anew at each call.
Observed observe(Endpoint ep, route::Dialer dialer, TlsEnv env, route::Deadline deadline = route::deadlineIn(10s)) {
  IoRunner io;
  return io.run(
      [](Endpoint ep, route::Dialer dialer, TlsEnv env, route::Deadline deadline) -> asio::awaitable<Observed> {
        // The arguments come in as coroutine parameters, which live in the coroutine's frame, so
        // nothing here refers to locals of the caller.
        auto r = co_await ObserveCertificate(deadline, std::move(ep), std::move(dialer), std::move(env));
        if (!r) co_return Observed{std::nullopt, r.error()};
        co_return Observed{*r, std::nullopt};
      }(std::move(ep), std::move(dialer), std::move(env), deadline));
}

// Sends every dial to one loopback port and remembers what was asked for.
struct Redirect {
  uint16_t port;
  // Shared, because the dialer is copied and moved on its way into the client: what those copies
  // record must show up in the list the test reads.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  route::Dialer dialer() const {
    return [port = port, asked = asked](std::string network, std::string address, route::Deadline deadline) {
      // Recorded before dialing, as network and address with a blank between, so a failed dial
      // would be listed too.
      asked->push_back(network + " " + address);
      // Only the address is swapped. The host name from the base URL still goes into the TLS
      // handshake, so tests can use names that DNS does not know.
      return route::dialDirect(5s, std::move(network), "127.0.0.1:" + std::to_string(port), deadline);
    };
  }
};

Endpoint endpointFor(std::string baseUrl) {
  Endpoint ep;
  ep.baseUrl = std::move(baseUrl);
  return ep;
}

class ObserveTest : public ::testing::Test {
 protected:
  ObserveTest() {
    // The test frees its own reference at once, while roots_ stays in use for the whole test.
    X509_STORE* store = pki_.newRootStore();
    roots_ = TrustRoots::fromStore(store);
    X509_STORE_free(store);
  }
  static CertProfile profile(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    CertProfile s;
    // Read before dns is moved away in the next line. Without DNS names front() would have nothing
    // to return, so a fixed name stands in.
    s.commonName = dns.empty() ? "ip" : dns.front();
    s.dnsNames = std::move(dns);
    s.ipAddresses = std::move(ips);
    return s;
  }
  testsupport::TestPki pki_;
  std::shared_ptr<const TrustRoots> roots_;
};

TEST_F(ObserveTest, ReportsTheLeafAndWhetherTheRootsTrustIt) {
  const auto served = pki_.leaf(profile({"tavix.test"}));
  testsupport::TlsServer server(served);
  Redirect redirect{server.port()};

  // The mixed-case host shows which values are normalized: the origin comes out in lower case,
  // while the dialed address and the server name in the handshake keep the typed spelling.
  Observed trusted = observe(endpointFor("https://Tavix.Test:8443"), redirect.dialer(), TlsEnv{roots_, nullptr});
  ASSERT_TRUE(trusted.info) << trusted.error->message();
  EXPECT_EQ(trusted.info->origin, "https://tavix.test:8443");
  // The expected value is computed from the key alone, so the fingerprint identifies the key and
  // not the whole certificate.
  EXPECT_EQ(trusted.info->fingerprint, testsupport::spkiSha256(served.key.get()));
  EXPECT_EQ(trusted.info->dnsNames, std::vector<std::string>{"tavix.test"});
  EXPECT_TRUE(trusted.info->systemTrusted);
  // The server notes the handshake on its own side, so the name is read only after one has been
  // counted.
  ASSERT_TRUE(server.waitForHandshakes(1));
  EXPECT_EQ(server.lastServerName(), "Tavix.Test");
  EXPECT_EQ(*redirect.asked, std::vector<std::string>{"tcp Tavix.Test:8443"});

  // A base URL without a port dials 443 and its origin has no port.
  X509_STORE* empty = X509_STORE_new();
  // A store without roots trusts nothing, yet the observation still succeeds: lack of trust is
  // reported in systemTrusted, not as an error.
  Observed untrusted =
      observe(endpointFor("https://tavix.test"), redirect.dialer(), TlsEnv{TrustRoots::fromStore(empty), nullptr});
  X509_STORE_free(empty);
  ASSERT_TRUE(untrusted.info) << untrusted.error->message();
  EXPECT_EQ(untrusted.info->origin, "https://tavix.test");
  EXPECT_FALSE(untrusted.info->systemTrusted);
  EXPECT_EQ(redirect.asked->back(), "tcp tavix.test:443");
}

TEST_F(ObserveTest, CertificatesOutsideTheirValidityAreNeverCandidates) {
  CertProfile expired = profile({"tavix.test"});
  // Both ends are moved into the past, which leaves a proper period from 48 hours to 1 hour ago.
  expired.notBefore = -48h;
  expired.notAfter = -1h;
  CertProfile notYet = profile({"tavix.test"});
  notYet.notBefore = 1h;
  for (const auto& [certProfile, code] : {std::pair{expired, kCertExpired}, std::pair{notYet, kCertNotYetValid}}) {
    SCOPED_TRACE(std::string(code));
    const auto served = testsupport::selfSigned(certProfile);
    testsupport::TlsServer server(served);
    // With a null dialer the connection goes straight to the address in the URL.
    Observed out =
        observe(endpointFor("https://127.0.0.1:" + std::to_string(server.port())), nullptr, TlsEnv{roots_, nullptr});
    ASSERT_TRUE(out.error);
    const auto* ce = asCertificateError(*out.error);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, code);
    // The error still names the origin and the key, so the certificate can be identified although
    // it was refused.
    EXPECT_EQ(ce->origin, "https://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(ce->fingerprint, testsupport::spkiSha256(served.key.get()));
  }
}

TEST_F(ObserveTest, HttpEndpointsAreRefusedWithoutConnecting) {
  testsupport::ScriptedServer server([](int) {});
  Observed out = observe(endpointFor("http://127.0.0.1:" + std::to_string(server.port())), nullptr, TlsEnv{});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "certificate observation requires an HTTPS address");
  // No accepted connection means that the scheme is checked before dialing.
  EXPECT_EQ(server.accepted(), 0);

  // A base URL with a query fails as invalid, with a different message from the scheme check.
  Observed invalid = observe(endpointFor("https://h.example/?q=1"), nullptr, TlsEnv{});
  ASSERT_TRUE(invalid.error);
  EXPECT_EQ(invalid.error->message(), "invalid server base URL");
}

TEST_F(ObserveTest, TransportFailuresWrapTheirCause) {
  const testsupport::ClosedPort closedPort;
  const uint16_t closed = closedPort.port();
  Observed refused = observe(endpointFor("https://127.0.0.1:" + std::to_string(closed)), nullptr, TlsEnv{});
  ASSERT_TRUE(refused.error);
  // The step that failed comes first and the dialer's own text follows unchanged.
  EXPECT_EQ(refused.error->message(), "connect for TLS certificate: dial tcp 127.0.0.1:" + std::to_string(closed) +
                                          ": connect: Connection refused");

  // A listener that never speaks TLS is cut off by the deadline, and the
  // connection is closed.
  auto closedByClient = std::make_shared<std::atomic<bool>>(false);
  // The peer waits up to 8 seconds for the close, well past the client's deadline of 1 second, so
  // a close caused by the deadline is seen.
  testsupport::ScriptedServer silent([closedByClient](int fd) { *closedByClient = testsupport::waitForClose(fd, 8s); });
  Observed timedOut = observe(endpointFor("https://127.0.0.1:" + std::to_string(silent.port())), nullptr, TlsEnv{},
                              route::deadlineIn(1s));
  ASSERT_TRUE(timedOut.error);
  EXPECT_EQ(timedOut.error->message(), "TLS handshake for certificate: i/o timeout");
  // The flag is written when the peer's handler ends, so it must be waited for before the flag is
  // read.
  EXPECT_TRUE(silent.waitFinished(1));
  EXPECT_TRUE(*closedByClient);
}

TEST_F(ObserveTest, WorksThroughARealSocksProxy) {
  const auto served = pki_.leaf(profile({}, {"127.0.0.1"}));
  testsupport::TlsServer server(served);
  testsupport::DanteServer dante;
  ASSERT_TRUE(dante.ready()) << dante.log();
  model::ProxyConfig proxy;
  proxy.scheme = "socks5";
  proxy.host = "127.0.0.1";
  proxy.port = dante.port();
  // Holds its own copy of the proxy settings and passes on only the address, so the proxy makes
  // the connection to the TLS server.
  route::Dialer viaProxy = [proxy](std::string, std::string address, route::Deadline deadline) {
    return route::DialProxy(deadline, nullptr, proxy, "", std::move(address));
  };
  Observed out =
      observe(endpointFor("https://127.0.0.1:" + std::to_string(server.port())), viaProxy, TlsEnv{roots_, nullptr});
  ASSERT_TRUE(out.info) << out.error->message();
  // Trust and fingerprint come out as on a direct connection: TLS runs through the proxy to the
  // real server.
  EXPECT_TRUE(out.info->systemTrusted);
  EXPECT_EQ(out.info->fingerprint, testsupport::spkiSha256(served.key.get()));
  EXPECT_TRUE(server.waitForHandshakes(1));
}

}  // namespace
}  // namespace tavix::linkclient
