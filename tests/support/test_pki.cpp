/*
 * Builds keys and certificates in memory for TLS tests. issue() fills in, extends and signs one
 * certificate; TestPki calls it for a root, then for an intermediate signed by that root, and
 * leaf() adds certificates below. selfSigned() calls it without an issuer. Keys and certificates
 * are held in shared pointers that call OpenSSL's free functions, so several identities can share
 * one intermediate. The other helpers export PEM text or a hash of the public key.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavix::testsupport {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are computed from the certificates in this context. Without
  // an issuer the certificate stands as its own.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // -1 appends at the end. The certificate stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Takes ownership of bio. The data pointer refers to the BIO's own memory, so the text is copied
// before the free.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

PKey newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return PKey(key, EVP_PKEY_free);
}

Cert issue(const CertProfile& profile, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit set, DER would need a leading zero byte to keep the number positive; clearing
  // it (0xFF becomes 0x7F) holds the serial to 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both offsets are seconds from now, and negative ones lie in the past: the default start is
  // -3600. A negative notAfter makes an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(profile.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(profile.notAfter.count()));
  X509_set_pubkey(cert.get(), subjectKey);
  // This pointer refers to the name inside the certificate, so the entries added below change the
  // subject directly. They must be complete before the self-signed case copies the name as issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!profile.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.organization.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  // "hash" digests the subject's public key, so the key must already be set.
  addExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier; "always" makes this fail if the issuer has none.
  if (issuer != nullptr) addExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (profile.isCa) {
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (profile.serverAuth) addExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  std::string san;
  for (const auto& d : profile.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : profile.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(cert.get(), issuer, NID_subject_alt_name, san);

  // Signing comes last because the signature covers every field and extension above. Pass issuer
  // and issuerKey together, since without issuerKey the subject's own key signs.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : subjectKey, EVP_sha256()) > 0, "sign");
  return cert;
}

TestPki::TestPki() : rootKey_(newKey()), intermediateKey_(newKey()) {
  CertProfile rootProfile;
  rootProfile.commonName = "Tavix Test Root";
  rootProfile.organization = "Tavix Tests";
  rootProfile.isCa = true;
  rootProfile.notAfter = std::chrono::hours(24 * 365);
  root_ = issue(rootProfile, rootKey_.get());
  // The copy carries over the CA flag, the organization and the 365-day validity.
  CertProfile interProfile = rootProfile;
  interProfile.commonName = "Tavix Test Intermediate";
  intermediate_ = issue(interProfile, intermediateKey_.get(), root_.get(), rootKey_.get());
}

Identity TestPki::leaf(CertProfile profile, PKey key) const {
  if (!key) key = newKey();
  Identity id;
  id.chain.push_back(issue(profile, key.get(), intermediate_.get(), intermediateKey_.get()));
  // The root is left out of the chain; the peer has to hold it already, as newRootStore() does.
  id.chain.push_back(intermediate_);
  id.key = key;
  return id;
}

X509_STORE* TestPki::newRootStore() const {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so it may outlive this object.
  X509_STORE_add_cert(store, root_.get());
  return store;
}

Identity selfSigned(CertProfile profile, PKey key) {
  if (!key) key = newKey();
  Identity id;
  id.chain.push_back(issue(profile, key.get()));
  id.key = key;
  return id;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

std::string spkiSha256(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
  const int len = i2d_PUBKEY(key, &der);
  check(len > 0, "public key DER");
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < dlen; ++i) {
    // High half first: 0xAF becomes "AF", and the 32 bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace tavix::testsupport
