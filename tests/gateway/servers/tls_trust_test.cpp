// Choosing the TLS identity of a remote instance, against real TLS listeners
// with certificates made here: the question, the confirmation, the pin and
// its replacement, system trust, the http-to-https upgrade and the one-time
// trust tickets.
#include "gateway/servers/tls_trust.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "gateway/servers/servers_fixture.h"
#include "model/route.h"
#include "support/asio_run.h"
#include "support/fake_tavix.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace tavix::gateway::testing {
namespace {

using base::Json;
using testsupport::CertProfile;
using testsupport::Identity;
using testsupport::TlsServer;

// Checks how a server record gets its TLS identity, first by calling verifyServerTLS directly and
// then through the servers API. The direct tests build a record for a loopback listener, pass it
// through verify() with a TlsTrustInput, and read either the returned record or the certificate
// error. The calls within one test share a ticket store and a movable clock, so a ticket spent in
// one call is gone in the next. The API tests repeat the question, confirmation, mismatch and
// replacement as HTTP calls and look at the stored record in between.
const std::string kOtherFingerprint(64, 'C');

CertProfile ipProfile(std::chrono::seconds notBefore = -std::chrono::hours(1),
                      std::chrono::seconds notAfter = std::chrono::hours(24)) {
  CertProfile p;
  p.commonName = "tavix-test";
  p.ipAddresses = {"127.0.0.1"};
  p.notBefore = notBefore;
  p.notAfter = notAfter;
  return p;
}

// The trust roots come from the test PKI, not from the machine. A leaf issued by pki therefore
// counts as system trusted and selfSigned does not, wherever the tests run.
class TlsTrust : public ::testing::Test {
 protected:
  TlsTrust() {
    X509_STORE* roots = pki.newRootStore();
    tlsEnv.roots = linkclient::TrustRoots::fromStore(roots);
    // Drops the reference that newRootStore handed out, so it has to come after fromStore has used
    // the store.
    X509_STORE_free(roots);
  }

  // A record with no pin: tlsOrigin and tlsFingerprint stay empty, the state in which an untrusted
  // certificate must be asked about. Tests that need a pin or an address without a scheme change
  // the copy they get.
  static model::Server httpsRecord(uint16_t port) {
    model::Server r;
    r.id = std::string(32, 'a');
    r.name = "t";
    r.address = "https://127.0.0.1:" + std::to_string(port);
    r.baseUrl = r.address;
    r.adminPath = "/@admin";
    r.username = "admin";
    r.route = model::DefaultRoutePolicy();
    return r;
  }
  static std::string origin(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

  // The record goes in by value, so the caller's copy never gains a pin; a test that wants to go
  // on with the outcome must pass the returned record. Each call gets its own deadline of 20
  // seconds, while the tickets are the fixture's.
  base::Result<model::Server> verify(model::Server record, TlsTrustInput input = {}) {
    TlsVerifyContext ctx;
    ctx.deadline = route::deadlineIn(std::chrono::seconds(20));
    ctx.clientOptions.tlsEnv = tlsEnv;
    ctx.tickets = &tickets;
    return io.run(verifyServerTLS(ctx, std::move(record), std::move(input)));
  }
  // The reference points into r, so r must outlive its use. A success, or an error that is not
  // about a certificate, gives the empty static object, and a comparison of its code then fails
  // instead of dereferencing null.
  static const linkclient::CertificateError& certOf(const base::Result<model::Server>& r) {
    static const linkclient::CertificateError none;
    if (r) return none;
    const auto* c = linkclient::asCertificateError(r.error());
    return c ? *c : none;
  }
  // The text of the error wrapped in the certificate error, or an empty string when there is none.
  static std::string causeOf(const base::Result<model::Server>& r) {
    const auto& c = certOf(r);
    return c.err ? c.err->message() : std::string();
  }

  testsupport::IoRunner io;
  // Must stay above tickets, whose initializer takes this clock; the test later moves it to age a
  // ticket.
  std::shared_ptr<MovableClock> clock = std::make_shared<MovableClock>();
  TlsTrustTickets tickets{clock, std::make_shared<base::SystemRandom>()};
  testsupport::TestPki pki;
  linkclient::TlsEnv tlsEnv;
  Identity selfSigned = testsupport::selfSigned(ipProfile());
  // Derived from the key of selfSigned, so it has to be declared after it. The pin covers the
  // public key, not the whole certificate.
  std::string selfFingerprint = testsupport::spkiSha256(selfSigned.key.get());
};

TEST_F(TlsTrust, SelfSignedIsAskedAboutThenConfirmedAndPinned) {
  TlsServer tls(selfSigned);
  auto asked = verify(httpsRecord(tls.port()));
  ASSERT_FALSE(asked);
  const auto& cert = certOf(asked);
  EXPECT_EQ(cert.code, "tls_certificate_unknown");
  EXPECT_EQ(cert.fingerprint, selfFingerprint);
  EXPECT_EQ(cert.origin, origin(tls.port()));
  EXPECT_FALSE(cert.systemTrusted);
  EXPECT_EQ(causeOf(asked), "The TLS certificate is not trusted");

  TlsTrustInput confirm;
  // The confirmation is written with a prefix and in lower case, yet the pin below has to equal
  // selfFingerprint. The spelling is thus normalised before it is compared and stored.
  confirm.observedFingerprint = "sha256:" + base::toLowerAscii(selfFingerprint);
  auto pinned = verify(httpsRecord(tls.port()), confirm);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->tlsOrigin, origin(tls.port()));
  EXPECT_EQ(pinned->tlsFingerprint, selfFingerprint);
  // The pin alone decides the next time.
  EXPECT_TRUE(verify(*pinned));

  // A confirmation that also claims to replace something is refused.
  confirm.replaceExisting = true;
  // The record has no pin, so there is nothing to replace and the flag contradicts it, even though
  // the fingerprint is the right one.
  auto odd = verify(httpsRecord(tls.port()), confirm);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unexpected TLS replacement confirmation");
  // An ordinary error with no certificate attached, so a caller cannot mistake it for a question
  // to put to the user.
  EXPECT_EQ(linkclient::asCertificateError(odd.error()), nullptr);
}

TEST_F(TlsTrust, AChangedKeyIsAMismatchAndOnlyAConfirmedReplacementOfTheCurrentPinPasses) {
  TlsServer tls(selfSigned);
  model::Server record = httpsRecord(tls.port());
  record.tlsOrigin = origin(tls.port());
  // The record trusts a key of 64 C's while the listener presents selfSigned, which makes every
  // plain connection a mismatch.
  record.tlsFingerprint = kOtherFingerprint;

  auto mismatch = verify(record);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(certOf(mismatch).code, "tls_certificate_mismatch");
  EXPECT_EQ(certOf(mismatch).expectedFingerprint, kOtherFingerprint);
  EXPECT_EQ(certOf(mismatch).expectedOrigin, origin(tls.port()));
  EXPECT_EQ(certOf(mismatch).fingerprint, selfFingerprint);
  EXPECT_EQ(causeOf(mismatch), "The TLS certificate no longer matches the trusted identity");

  TlsTrustInput replace;
  // A replacement has to name both sides: the key seen now as observedFingerprint, and the pin
  // being given up as expectedOrigin and expectedFingerprint.
  replace.replaceExisting = true;
  replace.observedFingerprint = selfFingerprint;
  replace.expectedOrigin = origin(tls.port());
  replace.expectedFingerprint = std::string(64, 'D');  // an older pin than the stored one
  // The observed key is correct here; only the expected pin is wrong, D's against the stored C's.
  // This keeps an answer to an earlier question from overwriting a pin that has changed since.
  auto stale = verify(record, replace);
  EXPECT_EQ(certOf(stale).code, "tls_certificate_mismatch");
  EXPECT_EQ(causeOf(stale), "The TLS confirmation is stale");

  replace.expectedFingerprint = kOtherFingerprint;
  // The same input with the expected pin changed from D's to C's now passes, and the new key takes
  // the place of the old one.
  auto replaced = verify(record, replace);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->tlsFingerprint, selfFingerprint);
}

TEST_F(TlsTrust, ASystemTrustedCertificateIsFollowedUnlessAlreadyPinned) {
  Identity trusted = pki.leaf(ipProfile());
  TlsServer tls(trusted);
  auto fresh = verify(httpsRecord(tls.port()));
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Both pin fields stay empty after success: the record relies on the trust roots and is not tied
  // to this key.
  EXPECT_EQ(fresh->tlsOrigin, "");
  EXPECT_EQ(fresh->tlsFingerprint, "");

  model::Server pinned = httpsRecord(tls.port());
  pinned.tlsOrigin = origin(tls.port());
  pinned.tlsFingerprint = testsupport::spkiSha256(trusted.key.get());
  // The same certificate would pass without a pin, but an existing pin is kept and not dropped in
  // favour of system trust.
  auto kept = verify(pinned);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->tlsFingerprint, pinned.tlsFingerprint);
}

TEST_F(TlsTrust, AnAddressWithoutSchemeOnATLSPortBecomesHTTPS) {
  TlsServer tls(selfSigned);
  model::Server record = httpsRecord(tls.port());
  // The address has no scheme, and the http base URL is only the assumption made for it. That
  // allows the change to https; both fields have to be set together to describe this case.
  record.address = "127.0.0.1:" + std::to_string(tls.port());
  record.baseUrl = "http://" + record.address;

  // The TLS listener is found behind the assumed http, and its certificate raises the usual
  // question before anything is upgraded.
  auto asked = verify(record);
  EXPECT_EQ(certOf(asked).code, "tls_certificate_unknown");
  TlsTrustInput confirm;
  confirm.observedFingerprint = selfFingerprint;
  auto upgraded = verify(record, confirm);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(upgraded->baseUrl, origin(tls.port()));
  EXPECT_EQ(upgraded->address, origin(tls.port()) + "/@admin");
  EXPECT_EQ(upgraded->tlsFingerprint, selfFingerprint);

  // A port that answers neither http nor TLS stays on http.
  model::Server closed = record;
  // Relies on nothing listening on port 9. The failed probe is not reported as an error:
  // verification succeeds and the record keeps its http base URL.
  closed.address = "127.0.0.1:9";
  closed.baseUrl = "http://127.0.0.1:9";
  auto plain = verify(closed);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->baseUrl, "http://127.0.0.1:9");
}

TEST_F(TlsTrust, CertificatesOutsideTheirValidityAreReportedAndNeverPinned) {
  struct Case {
    CertProfile profile;
    std::string code;
  };
  // The first window ran from 48 to 24 hours ago and the second opens in 24 hours, so neither
  // contains the present.
  const std::vector<Case> cases = {
      {ipProfile(-std::chrono::hours(48), -std::chrono::hours(24)), "tls_certificate_expired"},
      {ipProfile(std::chrono::hours(24), std::chrono::hours(48)), "tls_certificate_not_yet_valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Identity id = testsupport::selfSigned(c.profile);
    TlsServer tls(id);
    TlsTrustInput confirm;
    // The confirmation names the right key, which leaves the dates as the only ground for refusal.
    // A user's consent does not override them.
    confirm.observedFingerprint = testsupport::spkiSha256(id.key.get());
    EXPECT_EQ(certOf(verify(httpsRecord(tls.port()), confirm)).code, c.code);
    // The same certificate behind an address without a scheme must give the same code, and not
    // fall back quietly to http.
    model::Server implicit = httpsRecord(tls.port());
    implicit.address = "127.0.0.1:" + std::to_string(tls.port());
    implicit.baseUrl = "http://" + implicit.address;
    EXPECT_EQ(certOf(verify(implicit, confirm)).code, c.code);
  }
}

TEST_F(TlsTrust, ATicketIsAcceptedOnceForItsScopeAndCertificate) {
  TlsServer tls(selfSigned);
  model::Server record = httpsRecord(tls.port());
  ResolvedRoute route;
  route.view.effectivePolicy = model::DefaultRoutePolicy();
  // The scope ties a ticket to the address, admin path and route it was issued for; the cases
  // below change one of these at a time.
  const std::string scope = tlsTrustScope(record, route);
  model::Server confirmed = record;
  confirmed.tlsOrigin = origin(tls.port());
  confirmed.tlsFingerprint = selfFingerprint;

  // No observed fingerprint is passed, so the ticket alone can make the self-signed certificate
  // acceptable.
  auto withTicket = [&](std::string ticket, std::string forScope) {
    TlsTrustInput in;
    in.ticket = std::move(ticket);
    in.scope = std::move(forScope);
    return verify(record, in);
  };
  const std::string ticket = tickets.remember(scope, confirmed);
  // 48 lower-case hex digits, which is 24 bytes.
  ASSERT_EQ(ticket.size(), 48u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto first = withTicket(ticket, scope);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->tlsFingerprint, selfFingerprint);
  // The first use removed the ticket, so identical input now leads back to the certificate
  // question.
  auto again = withTicket(ticket, scope);
  EXPECT_EQ(certOf(again).code, "tls_certificate_unknown");
  EXPECT_EQ(causeOf(again), "The TLS trust ticket is invalid or expired");

  // After 120 seconds.
  const std::string late = tickets.remember(scope, confirmed);
  // One second past the lifetime; the injected clock is moved, so the test does not have to wait.
  clock->advance(std::chrono::seconds(121));
  EXPECT_EQ(causeOf(withTicket(late, scope)), "The TLS trust ticket is invalid or expired");

  // For another admin path: refused, and gone for the right one too.
  const std::string other = tickets.remember(scope, confirmed);
  model::Server otherPath = record;
  otherPath.adminPath = "/other";
  EXPECT_FALSE(withTicket(other, tlsTrustScope(otherPath, route)));
  EXPECT_FALSE(withTicket(other, scope));

  // For another route.
  const std::string proxied = tickets.remember(scope, confirmed);
  ResolvedRoute proxy = route;
  proxy.view.effectivePolicy.mode = "proxy";
  // Record and admin path are unchanged; going through a proxy is enough to make the scope differ.
  proxy.view.effectivePolicy.proxy = {"http", "127.0.0.1", 3128, "", true, 1};
  EXPECT_FALSE(withTicket(proxied, tlsTrustScope(record, proxy)));

  // For another certificate.
  model::Server otherCert = confirmed;
  otherCert.tlsFingerprint = kOtherFingerprint;
  // The scope matches this time, but the ticket vouches for a key of C's and the listener presents
  // another.
  EXPECT_FALSE(withTicket(tickets.remember(scope, otherCert), scope));
  // Accepted, expired and refused tickets alike have been taken out of the store; none is left to
  // be tried again.
  EXPECT_EQ(tickets.size(), 0u);
}

TEST_F(TlsTrust, AConfirmationSupersedesAStaleTicket) {
  TlsServer tls(selfSigned);
  model::Server record = httpsRecord(tls.port());
  ResolvedRoute route;
  route.view.effectivePolicy = model::DefaultRoutePolicy();
  model::Server otherCert = record;
  otherCert.tlsOrigin = origin(tls.port());
  otherCert.tlsFingerprint = kOtherFingerprint;  // the certificate changed since the test
  TlsTrustInput in;
  in.scope = tlsTrustScope(record, route);
  in.ticket = tickets.remember(in.scope, otherCert);
  EXPECT_EQ(causeOf(verify(record, in)), "The TLS trust ticket is invalid or expired");

  // The page repeats with the user's confirmation and the editor's old ticket.
  in.ticket = tickets.remember(in.scope, otherCert);
  in.observedFingerprint = selfFingerprint;
  auto saved = verify(record, in);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->tlsFingerprint, selfFingerprint);
  // The confirmation decided the outcome, yet the ticket sent along with it was still consumed.
  EXPECT_EQ(tickets.size(), 0u);
}

TEST(TlsTrustScope, IgnoresTheProxySecretRevisionButNotTheProxyOrPath) {
  model::Server record;
  record.baseUrl = "https://Host.example:8443/";
  record.adminPath = "/@admin/";
  ResolvedRoute a;
  a.view.effectivePolicy = {"proxy", {"http", "proxy.local", 3128, "u", true, 0}, ""};
  ResolvedRoute b = a;
  b.view.effectivePolicy.proxy.secretRevision = 3;
  // The two routes differ only in secretRevision, 0 against 3. A new proxy password therefore does
  // not invalidate a ticket.
  EXPECT_EQ(tlsTrustScope(record, a), tlsTrustScope(record, b));
  std::string prefix = "address:https://host.example:8443";
  // The parts are separated by NUL, which has to be appended as a character because a string
  // literal would end there. The expected prefix also shows the normalising: Host.example becomes
  // lower case, and the trailing slashes of the URL and the admin path are dropped.
  prefix.push_back('\0');
  prefix += "/@admin";
  prefix.push_back('\0');
  EXPECT_EQ(tlsTrustScope(record, a).rfind(prefix, 0), 0u);
  b.view.effectivePolicy.proxy.port = 3129;
  EXPECT_NE(tlsTrustScope(record, a), tlsTrustScope(record, b));
  model::Server other = record;
  other.entryQuery = "k=v";
  // The entry query is left out of the scope, so changing it keeps a ticket usable, while a
  // changed admin path below does not.
  EXPECT_EQ(tlsTrustScope(record, a), tlsTrustScope(other, a));
  other.adminPath = "/x";
  EXPECT_NE(tlsTrustScope(record, a), tlsTrustScope(other, a));
  model::Server tavix;
  tavix.tavixId = " ABC ";
  // A server with a Tavix ID is scoped by that ID, trimmed and in lower case, instead of by an
  // address: " ABC " gives tavix:abc.
  EXPECT_EQ(tlsTrustScope(tavix, a).rfind(std::string("tavix:abc") + '\0', 0), 0u);
}

TEST(TlsTrustAddress, SchemeTests) {
  EXPECT_TRUE(isHTTPSAddress(" HTTPS://h"));
  EXPECT_FALSE(isHTTPSAddress("http://h"));
  EXPECT_TRUE(isHTTPAddress("Http://h"));
  // The colon before a port does not count as a scheme, and surrounding blanks are ignored.
  EXPECT_TRUE(hasImplicitScheme(" h:1 "));
  // Blank text is no address at all, so no scheme is implied; ftp below names one, even though it
  // is neither http nor https.
  EXPECT_FALSE(hasImplicitScheme("  "));
  EXPECT_FALSE(hasImplicitScheme("ftp://h"));
}

// The question and its answers over the servers API.
class TlsTrustApi : public ::testing::Test {
 protected:
  ServersLauncher app;
  Identity identity = testsupport::selfSigned(ipProfile());
  // Serves TLS with the key and certificate of identity, so identity must be declared first and
  // fingerprint describes what the launcher will see.
  testsupport::FakeTavix fake{
      {testsupport::toPem(identity.chain.front().get()), testsupport::toPem(identity.key.get()), "", ""}};
  std::string fingerprint = testsupport::spkiSha256(identity.key.get());
};

TEST_F(TlsTrustApi, AskConfirmPinMismatchReplace) {
  ASSERT_TRUE(fake.ready()) << fake.log();
  const Json body = {{"name", "tls"}, {"address", fake.baseUrl()}};
  auto asked = app.call("POST", "/servers", body);
  ASSERT_EQ(asked.status, 409) << asked.text;
  EXPECT_EQ(asked.code(), "tls_certificate_unknown");
  EXPECT_EQ(asked.error(), "服务器 TLS 证书尚未受信任，请核对指纹后确认。");
  const Json detail = asked.body["detail"];
  // The certificate names only an IP address, and an empty list of DNS names is sent as null, not
  // as an empty array.
  EXPECT_TRUE(detail["dns_names"].is_null());
  EXPECT_EQ(detail["fingerprint"], fingerprint);
  EXPECT_EQ(detail["origin"], fake.baseUrl());
  EXPECT_EQ(detail["expected_origin"], "");
  EXPECT_EQ(detail["system_trusted"], false);
  EXPECT_EQ(detail["subject"], "CN=tavix-test");
  // The question is asked before saving, so an unanswered one leaves no record behind.
  EXPECT_TRUE(app.store->snapshot().servers.empty());
  // The detail sits between "code" and "error", keys sorted.
  EXPECT_EQ(asked.text.rfind("{\"code\":\"tls_certificate_unknown\",\"detail\":{\"dns_names\":null,", 0), 0u);

  Json confirm = body;
  // Takes the fingerprint from the reply, as a page would, and repeats the otherwise unchanged
  // request.
  confirm["observed_fingerprint"] = detail["fingerprint"];
  auto saved = app.call("POST", "/servers", confirm);
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string id = saved.data()["id"];
  EXPECT_EQ(saved.data()["tls_origin"], fake.baseUrl());
  EXPECT_EQ(saved.data()["tls_fingerprint"], fingerprint);

  // The user types a pin of another key: the save asks about the change.
  auto changed =
      app.call("PUT", "/servers/" + id, Json{{"tls_origin", fake.baseUrl()}, {"tls_fingerprint", kOtherFingerprint}});
  ASSERT_EQ(changed.status, 409) << changed.text;
  EXPECT_EQ(changed.code(), "tls_certificate_mismatch");
  EXPECT_EQ(changed.error(), "服务器 TLS 证书与已信任指纹不一致，请核对变更后确认。");
  EXPECT_EQ(changed.body["detail"]["expected_fingerprint"], kOtherFingerprint);
  // The refused update changed nothing: the stored pin is still the one confirmed at creation.
  EXPECT_EQ(app.stored(id)["tls_fingerprint"], fingerprint);

  // The expected pin is the one typed in this same request, the C's, and not the fingerprint in
  // the store. The confirmation has to match the record as edited.
  auto replaced = app.call("PUT", "/servers/" + id,
                           Json{{"tls_origin", fake.baseUrl()},
                                {"tls_fingerprint", kOtherFingerprint},
                                {"observed_fingerprint", fingerprint},
                                {"expected_origin", fake.baseUrl()},
                                {"expected_fingerprint", kOtherFingerprint},
                                {"replace_existing", true}});
  ASSERT_EQ(replaced.status, 200) << replaced.text;
  EXPECT_EQ(replaced.data()["tls_fingerprint"], fingerprint);

  // A manual confirmation that makes no sense is no certificate question.
  auto odd = app.call("POST", "/servers",
                      Json{{"name", "x"},
                           {"address", fake.baseUrl()},
                           {"observed_fingerprint", fingerprint},
                           {"replace_existing", true}});
  // Not 409, the status of the certificate questions above, so a page can tell that there is
  // nothing to confirm.
  EXPECT_EQ(odd.status, 502);
  EXPECT_EQ(odd.code(), "certificate_failed");
  EXPECT_EQ(odd.error(), "unexpected TLS replacement confirmation");
}

}  // namespace
}  // namespace tavix::gateway::testing
