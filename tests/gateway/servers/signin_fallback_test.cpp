// The retry on the other scheme: an address typed "http://" for a port that
// speaks TLS moves up to https; nothing ever moves down to plain http.
#include "gateway/servers/protocol_fallback.h"
#include "gateway/servers/signin_fixture.h"
#include "linkclient/api_error.h"
#include "support/test_pki.h"

namespace tavix::gateway::testing {
namespace {

model::Server addressRecord(std::string address, std::string baseUrl) {
  model::Server s;
  s.address = std::move(address);
  s.baseUrl = std::move(baseUrl);
  s.adminPath = "/@admin";
  return s;
}

TEST(ProtocolFallback, CandidateOnlyEverGoesFromHttpToHttps) {
  struct Case {
    const char* name;
    model::Server record;
    std::optional<std::string> address;  // of the candidate; none: no candidate
  };
  // The candidate's address is put together again from its parts: the https base URL, then
  // "/panel", then "?k=v". The port 8080 and the capital in the host stay as they were.
  model::Server withQuery = addressRecord("http://Host.example:8080/panel?k=v", "http://Host.example:8080");
  withQuery.adminPath = "/panel";
  withQuery.entryQuery = "k=v";
  // Typed as http like the first case, but the record already holds a pinned TLS identity, and
  // that alone rules a candidate out.
  model::Server pinned = addressRecord("http://127.0.0.1:9", "http://127.0.0.1:9");
  pinned.tlsOrigin = "https://127.0.0.1:9";
  pinned.tlsFingerprint = std::string(64, 'A');
  model::Server tavix = addressRecord("", "http://127.0.0.1:9");
  tavix.tavixId = "my-box";
  const std::vector<Case> cases = {
      {"typed http", addressRecord(" http://127.0.0.1:9 ", "http://127.0.0.1:9"), "https://127.0.0.1:9/@admin"},
      {"typed http, path and entry query kept", withQuery, "https://Host.example:8080/panel?k=v"},
      {"typed https", addressRecord("https://127.0.0.1:9", "https://127.0.0.1:9"), std::nullopt},
      {"upgraded earlier", addressRecord("https://127.0.0.1:9/@admin", "https://127.0.0.1:9"), std::nullopt},
      {"HTTPS in capitals", addressRecord("HTTPS://127.0.0.1:9", "HTTPS://127.0.0.1:9"), std::nullopt},
      {"pinned", pinned, std::nullopt},
      {"no scheme typed", addressRecord("127.0.0.1:9", "http://127.0.0.1:9"), std::nullopt},
      {"Tavix ID", tavix, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = alternateProtocolCandidate(c.record);
    // Has to be an ASSERT: the lines below dereference both optionals, which is valid only once
    // they are known to agree.
    ASSERT_EQ(candidate.has_value(), c.address.has_value());
    if (!candidate) continue;
    EXPECT_EQ(candidate->address, *c.address);
    EXPECT_TRUE(base::startsWith(candidate->baseUrl, "https://"));
    // The candidate carries no pin, so the certificate found on https is judged afresh.
    EXPECT_TRUE(candidate->tlsOrigin.empty());
    EXPECT_TRUE(candidate->tlsFingerprint.empty());
  }
}

// The two API errors share status 400 and differ only in the PlainHTTPToHTTPS flag, so the flag
// decides, not the status. For other errors the text decides: an unexpected EOF hints at the wrong
// protocol, a timeout does not.
TEST(ProtocolFallback, OnlyProtocolMismatchesAreRetried) {
  linkclient::APIError plain;
  plain.StatusCode = 400;
  plain.PlainHTTPToHTTPS = true;
  linkclient::APIError other;
  other.StatusCode = 400;
  EXPECT_TRUE(shouldTryProtocolFallback(plain.toError(), std::nullopt));
  EXPECT_FALSE(shouldTryProtocolFallback(other.toError(), std::nullopt));
  EXPECT_TRUE(shouldTryProtocolFallback(base::Error::msg("连接 Tavix 失败：unexpected EOF"), std::nullopt));
  EXPECT_FALSE(shouldTryProtocolFallback(base::Error::msg("连接 Tavix 失败：i/o timeout"), std::nullopt));
  EXPECT_FALSE(shouldTryProtocolFallback(base::Error::msg("目标地址不是 Tavix"), std::nullopt));
  // The same error was retried above without a deadline. Here the deadline has been reached by the
  // time it is checked, so no second attempt starts.
  EXPECT_FALSE(shouldTryProtocolFallback(plain.toError(), std::chrono::steady_clock::now()));
}

class SignInFallback : public SignInTest {
 protected:
  testsupport::FakeTavix::Options tlsOptions(const testsupport::Identity& id) {
    testsupport::FakeTavix::Options o;
    // The leaf goes first and the rest of the chain follows in order, as a TLS server has to
    // present it; the loop therefore starts at 1.
    o.certPem = testsupport::toPem(id.chain[0].get());
    for (size_t i = 1; i < id.chain.size(); ++i) o.certPem += testsupport::toPem(id.chain[i].get());
    o.keyPem = testsupport::toPem(id.key.get());
    return o;
  }
  testsupport::CertProfile loopback() {
    testsupport::CertProfile p;
    p.commonName = "127.0.0.1";
    // Clients connect to a literal IP address, which is matched against the certificate's IP
    // entries, so the common name alone would not do.
    p.ipAddresses = {"127.0.0.1"};
    return p;
  }
};

TEST_F(SignInFallback, HttpTypedForATlsPortMovesUpToHttpsAndIsStored) {
  testsupport::FakeTavix tls(tlsOptions(app.pki.leaf(loopback())));
  ASSERT_TRUE(tls.ready());
  const std::string id = addServer(Json::object(), &tls);
  // Saving keeps the address as typed; the move to https happens only at connect.
  EXPECT_EQ(app.stored(id)["base_url"], plainAddress(tls));
  auto r = connect(id);
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string https = "https://127.0.0.1:" + std::to_string(tls.port());
  EXPECT_EQ(app.stored(id)["address"], https + "/@admin");
  EXPECT_EQ(app.stored(id)["base_url"], https);
  // A certificate the system trusts is followed, not pinned.
  EXPECT_EQ(app.stored(id).value("tls_fingerprint", ""), "");
  // The reply shows the record after the move, not the one the connect started from.
  EXPECT_EQ(r.data()["server"]["base_url"], https);
}

TEST_F(SignInFallback, UntrustedCertificateOfTheOtherSchemeIsAskedAbout) {
  // Signed by itself, the certificate leads to no authority the launcher trusts, so the move to
  // https cannot finish without the user's answer.
  testsupport::FakeTavix tls(tlsOptions(testsupport::selfSigned(loopback())));
  ASSERT_TRUE(tls.ready());
  const std::string id = addServer(Json::object(), &tls);
  auto r = connect(id);
  EXPECT_EQ(r.status, 409) << r.text;
  EXPECT_EQ(r.code(), "tls_certificate_unknown");
  EXPECT_EQ(r.body["detail"]["origin"], "https://127.0.0.1:" + std::to_string(tls.port()));
  EXPECT_EQ(app.stored(id)["base_url"], plainAddress(tls));  // nothing stored before the answer

  // Confirming the fingerprint pins the https identity.
  auto confirmed = connect(id, {{"observed_fingerprint", r.body["detail"]["fingerprint"]}});
  // The second connect starts again from the stored http address and gets through because it
  // brings the fingerprint reported by the first.
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(app.stored(id).value("tls_fingerprint", ""), r.body["detail"]["fingerprint"].get<std::string>());
}

TEST_F(SignInFallback, HttpsServerIsNeverRetriedOverPlainHttp) {
  // The TLS listener of the fake answers plain HTTP with the standard
  // "HTTP request to an HTTPS server" reply; a retry downwards would have
  // sent the launcher there. Instead the https probe's failure stands.
  testsupport::FakeTavix tls(tlsOptions(app.pki.leaf(loopback())));
  ASSERT_TRUE(tls.ready());
  // Leaves the TLS origin and fingerprint empty: the certificate comes from the trusted test
  // authority, so the https probe gets as far as the HTTP answer.
  model::Server s;
  s.address = "https://127.0.0.1:" + std::to_string(tls.port());
  s.baseUrl = s.address;
  const std::string id = storeServer(s, "secret");
  // The failure is an HTTP answer inside a working TLS connection, and its body must come back
  // unchanged as the error text.
  tls.configure({{"overrides", {{"GET /@admin/api/session", {{"status", 502}, {"body", "bad gateway"}}}}}});
  auto r = connect(id);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "connect_failed");
  EXPECT_EQ(r.error(), "bad gateway");
  // The stored address is still https, so the failed connect has not rewritten the record either.
  EXPECT_EQ(app.stored(id)["base_url"], s.baseUrl);
}

}  // namespace
}  // namespace tavix::gateway::testing
