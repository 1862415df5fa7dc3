/*
 * Seals and opens the backup payload with a key derived from the password. Both directions derive
 * the key, set up a GCM context, feed the manifest bytes as additional data, process the payload
 * and finish with the tag. That order is required by OpenSSL's GCM interface. Keys and contexts
 * are released by destructors on every return, and output buffers are wiped when a step fails
 * after they are created.
 */
#include "configarchive/cipher.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "base/base64.h"
#include "configarchive/errors.h"

namespace tavix::configarchive {
namespace {

// Owns one OpenSSL context. Allocation may give null, which gcmInit tests and the free call
// accepts.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Chosen for a string that can be modified. OpenSSL writes straight through this pointer, so the
// string must already have its full size.
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// GCM with a 12-byte nonce on an initialised key; false on any failure.
bool gcmInit(EVP_CIPHER_CTX* ctx, bool encrypt, const BackupKey& key, std::string_view nonce) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher is set first, then the nonce length, and only then key and nonce, since the length
  // must be known before the nonce is read. The chain stops at the first failure, so a null
  // context never reaches OpenSSL.
  return ctx != nullptr && init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         init(ctx, nullptr, nullptr, u8(key.bytes), u8(nonce)) == 1;
}

}  // namespace

BackupKey::~BackupKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised away. The
// string keeps its length.
void wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

base::Status deriveBackupKey(std::string_view password, std::string_view salt, BackupKey& key) {
  // Sized first, because the hash call takes its output length from the string.
  key.bytes.assign(kKeyLength, '\0');
  // Argon2 takes iterations before memory. Both are 32-bit integers, so swapping them would
  // compile and silently derive another key.
  const int rc = argon2id_hash_raw(kKdfIterations, kKdfMemoryKiB, kKdfParallelism, password.data(), password.size(),
                                   salt.data(), salt.size(), key.bytes.data(), key.bytes.size());
  if (rc != ARGON2_OK) return base::failMsg(std::string("argon2id: ") + argon2_error_message(rc));
  return {};
}

base::Result<std::string> encryptPayload(std::string_view plaintext, std::string_view password, std::string_view salt,
                                         std::string_view nonce, std::string_view manifestBytes) {
  // OpenSSL takes lengths as int. The tag's 16 bytes are subtracted so that ciphertext plus tag
  // fits as well.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kGcmTagBytes || manifestBytes.size() > INT_MAX)
    return base::fail(ErrBackupTooLarge);
  BackupKey key;
  if (auto st = deriveBackupKey(password, salt, key); !st)
    return base::fail(base::Error::wrap("initialize backup cipher: ", st.error()));
  CipherContext c;
  if (!gcmInit(c.ctx, true, key, nonce)) return base::failMsg("initialize backup encryption: cipher setup failed");
  // GCM ciphertext is as long as its plaintext: 100 bytes give a 116-byte result, with the tag at
  // offset 100.
  std::string sealed(plaintext.size() + kGcmTagBytes, '\0');
  auto failWith = [&](std::string text) -> base::Result<std::string> {
    wipe(sealed);
    return base::failMsg(std::move(text));
  };
  int len = 0;
  // A null output pointer marks the input as additional data: authenticated, not encrypted. It has
  // to come before any payload bytes.
  if (EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(manifestBytes), static_cast<int>(manifestBytes.size())) != 1)
    return failWith("seal backup payload: additional data rejected");
  int total = 0;
  // An empty plaintext skips this step, and the result is the tag alone.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, u8(sealed), &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1)
      return failWith("seal backup payload: encryption failed");
    total = len;
  }
  // Adds no bytes in GCM but completes the tag, so it must run before the tag is fetched.
  if (EVP_EncryptFinal_ex(c.ctx, u8(sealed) + total, &len) != 1) return failWith("seal backup payload: final");
  total += len;
  if (static_cast<size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), u8(sealed) + total) != 1)
    return failWith("seal backup payload: tag");
  return sealed;
}

base::Result<std::string> decryptPayload(std::string_view sealed, std::string_view password, const EncryptionInfo& info,
                                         std::string_view manifestBytes) {
  // The manifest is not yet authenticated, so its numbers are only compared with the constants and
  // never set the cost of the derivation.
  if (info.kdf != kKdf || info.memoryKiB != kKdfMemoryKiB || info.iterations != kKdfIterations ||
      info.parallelism != kKdfParallelism || info.keyLength != kKeyLength)
    return base::fail(ErrInvalidBackup);
  auto salt = base::base64RawStdDecode(info.salt);
  auto nonce = base::base64RawStdDecode(info.nonce);
  if (!salt || salt->size() != kSaltBytes || !nonce || nonce->size() != kNonceBytes)
    return base::fail(ErrInvalidBackup);
  // Exactly 16 bytes is allowed and means an empty ciphertext; anything shorter could not hold a
  // tag.
  if (sealed.size() < kGcmTagBytes || sealed.size() > static_cast<size_t>(INT_MAX) ||
      manifestBytes.size() > static_cast<size_t>(INT_MAX))
    return base::fail(ErrInvalidBackup);

  BackupKey key;
  if (auto st = deriveBackupKey(password, *salt, key); !st) return base::fail(ErrInvalidBackup);
  CipherContext c;
  if (!gcmInit(c.ctx, false, key, *nonce)) return base::fail(ErrInvalidBackup);

  // Undoes the layout of encryptPayload: 116 bytes split into 100 of ciphertext and 16 of tag.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagBytes);
  std::string tag(sealed.substr(ciphertext.size()));
  std::string plain(ciphertext.size(), '\0');
  // Decrypted bytes are unauthenticated until the final step succeeds, so a failure wipes them
  // instead of handing them out.
  auto failWith = [&](const base::ErrorKind& kind) -> base::Result<std::string> {
    wipe(plain);
    return base::fail(kind);
  };
  int len = 0;
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(manifestBytes), static_cast<int>(manifestBytes.size())) != 1)
    return failWith(ErrInvalidBackup);
  int total = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(c.ctx, u8(plain), &len, u8(ciphertext), static_cast<int>(ciphertext.size())) != 1)
      return failWith(ErrInvalidBackup);
    total = len;
  }
  // The expected tag must be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), u8(tag)) != 1)
    return failWith(ErrInvalidBackup);
  // A wrong password, an altered ciphertext and an altered manifest all show up here as a tag
  // mismatch and cannot be told apart.
  if (EVP_DecryptFinal_ex(c.ctx, u8(plain) + total, &len) != 1) return failWith(ErrInvalidBackupPassword);
  total += len;
  plain.resize(static_cast<size_t>(total));
  if (plain.size() > kMaxPayloadBytes) return failWith(ErrBackupTooLarge);
  return plain;
}

}  // namespace tavix::configarchive
