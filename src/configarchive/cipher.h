// Sealing of the payload: Argon2id over the backup password, then
// AES-256-GCM with the manifest's exact bytes as additional data, so a
// changed manifest fails to open like a wrong password does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "configarchive/records.h"

namespace tavix::configarchive {

// A derived key that wipes itself.
struct BackupKey {
  std::string bytes;
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  ~BackupKey();
};

// Argon2id with the fixed backup parameters.
base::Status deriveBackupKey(std::string_view password, std::string_view salt, BackupKey& key);

// Ciphertext followed by the 16-byte tag.
base::Result<std::string> encryptPayload(std::string_view plaintext, std::string_view password, std::string_view salt,
                                         std::string_view nonce, std::string_view manifestBytes);

// Any failure is ErrInvalidBackup except a failed authentication
// (ErrInvalidBackupPassword) and an oversized plaintext (ErrBackupTooLarge).
base::Result<std::string> decryptPayload(std::string_view sealed, std::string_view password, const EncryptionInfo& info,
                                         std::string_view manifestBytes);

// Overwrites the buffer with zeros.
void wipe(std::string& bytes);

}  // namespace tavix::configarchive
