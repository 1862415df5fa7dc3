// Certificates made in the test with the OpenSSL API: a CA with an
// intermediate, self-signed leaves, leaves outside their validity, wrong
// names and re-issued certificates over the same key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavix::testsupport {

using PKey = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A fresh EC P-256 key.
PKey newKey();

struct CertProfile {
  std::string commonName = "test";
  std::string organization;  // optional "O"
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  // Validity relative to now.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24 * 30);
  bool isCa = false;
  bool serverAuth = true;  // extendedKeyUsage serverAuth on leaves
};

// Issues a certificate for `subjectKey`; with no issuer it is self-signed.
Cert issue(const CertProfile& profile, EVP_PKEY* subjectKey, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr);

// An identity a server presents: leaf first, then intermediates.
struct Identity {
  std::vector<Cert> chain;
  PKey key;
};

// A root CA, an intermediate under it, and leaves under the intermediate.
class TestPki {
 public:
  TestPki();
  X509* root() const { return root_.get(); }
  X509* intermediate() const { return intermediate_.get(); }
  // A leaf under the intermediate; chain = leaf, intermediate.
  Identity leaf(CertProfile profile, PKey key = nullptr) const;
  // A trust store holding only the root.
  X509_STORE* newRootStore() const;  // caller frees (X509_STORE_free)

 private:
  PKey rootKey_, intermediateKey_;
  Cert root_, intermediate_;
};

// Self-signed leaf.
Identity selfSigned(CertProfile profile, PKey key = nullptr);

std::string toPem(X509* cert);
std::string toPem(EVP_PKEY* key);

// SHA-256 over the DER SubjectPublicKeyInfo, upper-case hex (computed
// independently of the code under test, via EVP_PKEY's public DER).
std::string spkiSha256(EVP_PKEY* key);

}  // namespace tavix::testsupport
