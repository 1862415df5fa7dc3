/*
 * Seals and opens byte strings with AES-256-GCM under a key file that is read afresh for each
 * call. Sealing loads the key, creating it if it is missing, draws a nonce, and writes header,
 * nonce, ciphertext and tag into one string. Opening checks the header first, never creates a key,
 * and hands out plaintext only after the tag has matched. Both directions rebuild the same
 * additional data from the binding, which is not stored in the blob. Key bytes sit in a buffer
 * that wipes itself on every return path.
 */
#include "platform/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/private_directory.h"
#include "platform/sys_error.h"

namespace tavix::platform {
namespace {

constexpr std::string_view kMagic = "TVXS";
constexpr unsigned char kVersion = 1;
// The 4 magic characters plus the version byte. unprotect cuts the blob at offsets built from
// these sizes, so they must change together with header().
constexpr size_t kHeaderBytes = 5;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Key bytes on the stack, wiped however the scope is left.
struct KeyBuffer {
  unsigned char bytes[kSealKeyBytes];
  ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The allocation can fail and leave ctx null, so users test it before the first cipher call;
// EVP_CIPHER_CTX_free accepts null.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::string header() {
  std::string h(kMagic);
  h.push_back(static_cast<char>(kVersion));
  return h;
}

// The length keeps the border between parts clear: without it "ab" then "c" would give the same
// bytes as "a" then "bc". A part of 11 bytes starts with 0, 0, 0, 11.
void appendLengthPrefixed(std::string& out, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(part);
}

// Any change to these bytes or their order makes existing blobs fail to open. An 11-byte store and
// a 49-byte owner give 5 + 4 + 11 + 4 + 49 = 73 bytes.
std::string additionalData(const SealBinding& binding) {
  std::string aad = header();
  appendLengthPrefixed(aad, binding.store);
  appendLengthPrefixed(aad, binding.owner);
  return aad;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

base::Error cryptoError(std::string_view what) { return base::Error::msg("AES-GCM " + std::string(what) + " failed"); }

}  // namespace

DataProtector::DataProtector(std::string keyPath, std::shared_ptr<base::RandomSource> random)
    : keyPath_(std::move(keyPath)), random_(std::move(random)) {}

// Success means that a key file stands at keyPath_, not that it holds the bytes drawn here.
// loadKey therefore reads the file again instead of taking the key from this method.
base::Status DataProtector::createKey() const {
  const std::string dir = parentDirectory(keyPath_);
  if (auto st = makeDirectories(dir, 0700); !st)
    return base::fail(base::Error::wrap("create key folder: ", st.error()));
  auto key = random_->bytes(kSealKeyBytes);
  if (!key) return base::fail(base::Error::wrap("generate data protection key: ", key.error()));
  // Clears the drawn key on each return below, including the early error returns.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*key};
  if (key->size() != kSealKeyBytes) return base::failMsg("generate data protection key: short read from random source");

  PosixFileSystem fs;
  auto created = createTemporaryFileFor(fs, keyPath_, 0600);
  if (!created) return base::fail(created.error());
  auto& [file, tmp] = *created;
  // The content is synced before the link gives it its final name, so a crash should not leave a
  // key file with missing bytes under that name.
  base::Status st = file->append(*key);
  if (st) st = file->sync();
  // The file is closed even after a failed write, but the close error is kept only when nothing
  // failed before it.
  if (auto closed = file->close(); !closed && st) st = closed;
  // link never replaces: when another process made the key first, its key
  // stays and ours is dropped.
  if (st && ::link(tmp.c_str(), keyPath_.c_str()) != 0 && errno != EEXIST)
    st = base::fail(sysError("link", keyPath_, errno));
  (void)fs.remove(tmp);
  if (!st) return st;
  (void)syncDirectory(dir);
  return {};
}

base::Status DataProtector::loadKey(unsigned char* out, bool create) const {
  // Runs at most twice: the first pass may find no key and create one, the second opens what now
  // stands there. If the file is missing again, the error is returned rather than looping.
  for (int attempt = 0;; ++attempt) {
    auto fd = openForReading(keyPath_);
    if (!fd) {
      const int err = errnoOf(fd.error());
      if (err == ENOENT && !create) return base::fail(base::Error::of(kErrSealKeyMissing, keyPath_));
      if (err == ENOENT && attempt == 0) {
        if (auto st = createKey(); !st)
          return base::fail(base::Error::wrap("create data protection key: ", st.error()));
        continue;
      }
      return base::fail(sysError("open data protection key", keyPath_, err));
    }
    struct stat st {};
    // The checks use the open descriptor, so they describe the very file that is read below, even
    // if the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0) return base::fail(sysError("stat data protection key", keyPath_, errno));
    const std::string unusable = "data protection key " + keyPath_ + " is unusable: ";
    if (!S_ISREG(st.st_mode)) return base::failMsg(unusable + "not a regular file");
    if (st.st_uid != ::geteuid()) return base::failMsg(unusable + "it belongs to another user");
    if (st.st_size != static_cast<off_t>(kSealKeyBytes))
      return base::failMsg(unusable + "it holds " + std::to_string(st.st_size) + " bytes, want " +
                           std::to_string(kSealKeyBytes));
    size_t have = 0;
    // A read may return fewer bytes than asked for, for example 20 and then 12, so it goes on
    // until all 32 are there.
    while (have < kSealKeyBytes) {
      const ssize_t n = ::read(fd->get(), out + have, kSealKeyBytes - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(sysError("read data protection key", keyPath_, errno));
      if (n == 0) return base::failMsg(unusable + "it is shorter than expected");
      have += static_cast<size_t>(n);
    }
    return {};
  }
}

base::Status DataProtector::removeTemporaryFiles(std::vector<std::string>* removed) const {
  // With no slash in the path, rfind gives npos and adding 1 wraps to 0, so the whole path is the
  // name.
  const std::string keyName = keyPath_.substr(keyPath_.rfind('/') + 1);
  return PrivateDirectory(parentDirectory(keyPath_))
      .removeTemporaryFiles([&](std::string_view name) { return name.starts_with(keyName + "."); }, removed);
}

base::Result<std::string> DataProtector::protect(std::string_view plaintext, const SealBinding& binding) const {
  // The cipher calls take lengths as int; a larger size would not survive the casts below.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagBytes) return base::failMsg("data to seal is too large");
  KeyBuffer key;
  if (auto st = loadKey(key.bytes, true); !st) return base::fail(st.error());
  // A fresh nonce for each call is essential: GCM loses its protection when a nonce is used twice
  // under one key. It is not secret and travels in the blob.
  auto nonce = random_->bytes(kNonceBytes);
  if (!nonce) return base::fail(base::Error::wrap("generate nonce: ", nonce.error()));
  if (nonce->size() != kNonceBytes) return base::failMsg("generate nonce: short read from random source");

  const std::string aad = additionalData(binding);
  std::string blob = header();
  blob.append(*nonce);
  const size_t ctOffset = blob.size();
  // Room for ciphertext and tag is made up front. GCM does not pad, so 100 bytes of plaintext
  // start at offset 17 and give a blob of 133 bytes.
  blob.resize(ctOffset + plaintext.size() + kTagBytes);

  CipherContext c;
  int len = 0;
  int total = 0;
  auto failWith = [&](std::string_view what) -> base::Result<std::string> {
    OPENSSL_cleanse(blob.data(), blob.size());
    return base::fail(cryptoError(what));
  };
  if (c.ctx == nullptr) return failWith("context");
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce given.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, u8(*nonce)) != 1)
    return failWith("setup");
  // A null output buffer marks these bytes as additional data: authenticated, not encrypted. They
  // must go in before any plaintext.
  if (EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) return failWith("setup");
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, u8(blob) + ctOffset, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1)
      return failWith("encryption");
    total = len;
  }
  if (EVP_EncryptFinal_ex(c.ctx, u8(blob) + ctOffset + total, &len) != 1) return failWith("encryption");
  total += len;
  if (static_cast<size_t>(total) != plaintext.size()) return failWith("encryption");
  // The tag exists only after the final call, and it fills the last 16 bytes of the blob.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), u8(blob) + ctOffset + total) != 1)
    return failWith("tag");
  return blob;
}

base::Result<std::string> DataProtector::unprotect(std::string_view blob, const SealBinding& binding) const {
  // The smallest blob is 5 + 12 + 16 = 33 bytes, which is what an empty plaintext seals to. This
  // check also keeps the offsets and the subtraction below in range.
  if (blob.size() < kHeaderBytes + kNonceBytes + kTagBytes) return base::failMsg("sealed data is truncated");
  if (blob.substr(0, kMagic.size()) != kMagic) return base::failMsg("sealed data has an unknown format");
  const auto version = static_cast<unsigned char>(blob[kMagic.size()]);
  if (version != kVersion) return base::failMsg("sealed data has unsupported version " + std::to_string(version));
  if (blob.size() > static_cast<size_t>(INT_MAX)) return base::failMsg("sealed data is too large");

  // The key is loaded only after the format checks, so a malformed blob reports its own error even
  // when the key is missing.
  KeyBuffer key;
  if (auto st = loadKey(key.bytes, false); !st) return base::fail(st.error());

  const std::string_view nonce = blob.substr(kHeaderBytes, kNonceBytes);
  const std::string_view ciphertext =
      blob.substr(kHeaderBytes + kNonceBytes, blob.size() - kHeaderBytes - kNonceBytes - kTagBytes);
  // A copy, because the control call that takes the tag wants a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagBytes));
  const std::string aad = additionalData(binding);
  std::string plain(ciphertext.size(), '\0');

  CipherContext c;
  int len = 0;
  int total = 0;
  auto failWith = [&](base::Error e) -> base::Result<std::string> {
    // Bytes decrypted before the tag check are not yet authenticated, so they are cleared on
    // failure and never returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::fail(std::move(e));
  };
  if (c.ctx == nullptr) return failWith(cryptoError("context"));
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, u8(nonce)) != 1)
    return failWith(cryptoError("setup"));
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1)
    return failWith(cryptoError("setup"));
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(c.ctx, u8(plain), &len, u8(ciphertext), static_cast<int>(ciphertext.size())) != 1)
      return failWith(cryptoError("decryption"));
    total = len;
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), u8(tag)) != 1)
    return failWith(cryptoError("tag"));
  // This call compares the tag. A wrong key, another binding and a changed byte all end here and
  // cannot be told apart.
  if (EVP_DecryptFinal_ex(c.ctx, u8(plain) + total, &len) != 1)
    return failWith(base::Error::of(kErrSealedDataRejected));
  total += len;
  plain.resize(static_cast<size_t>(total));
  return plain;
}

}  // namespace tavix::platform
