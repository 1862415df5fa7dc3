// Sealing of small secrets for the current user: AES-256-GCM under a 32-byte
// key that belongs to this user alone and lives in the local data directory.
//
// Every sealed blob is bound, through the cipher's additional data, to the
// store it belongs to and the id of its owner: a blob copied to another
// owner's file or into another store fails to open, as does any changed byte.
//
// Blob format (version 1):
//   "TVXS" | version 0x01 | 12-byte random nonce | ciphertext | 16-byte tag
// The additional data is the 5 header bytes followed by the store name and
// the owner id, each preceded by its length as 4 big-endian bytes.
//
// The key file is made once: written to a fresh temporary file (O_EXCL, 0600),
// flushed and linked into place, so two processes starting together agree on
// one key. An existing key file that cannot be read, is not a regular file of
// this user, or is not exactly 32 bytes long is an error and is never replaced:
// replacing it would make every sealed file unreadable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"

namespace tavix::platform {

// A blob that is damaged, was made under another key, or belongs to another
// owner or store.
inline constexpr base::ErrorKind kErrSealedDataRejected{
    "sealed data failed authentication (damaged, or sealed for another owner or user)"};
// Opening was asked for while no key exists yet.
inline constexpr base::ErrorKind kErrSealKeyMissing{"data protection key is missing"};

inline constexpr size_t kSealKeyBytes = 32;

// Which store and which owner a blob belongs to.
struct SealBinding {
  std::string_view store;
  std::string_view owner;
};

class DataProtector {
 public:
  explicit DataProtector(std::string keyPath,
                         std::shared_ptr<base::RandomSource> random = std::make_shared<base::SystemRandom>());

  const std::string& keyPath() const { return keyPath_; }

  // Seals plaintext for the binding; creates the key on first use.
  base::Result<std::string> protect(std::string_view plaintext, const SealBinding& binding) const;
  // Opens a blob made by protect for the same binding. The caller wipes the
  // returned plaintext when done.
  base::Result<std::string> unprotect(std::string_view blob, const SealBinding& binding) const;

  // Removes the temporary key files an interrupted first use left beside the
  // key file (call while no other process can be making the key).
  base::Status removeTemporaryFiles(std::vector<std::string>* removed = nullptr) const;

 private:
  // Reads the key into out (kSealKeyBytes); creates it first when missing and
  // create is set.
  base::Status loadKey(unsigned char* out, bool create) const;
  base::Status createKey() const;

  std::string keyPath_;
  std::shared_ptr<base::RandomSource> random_;
};

}  // namespace tavix::platform
