// Error values of the backup endpoints and the one reply table every
// backup endpoint answers its failures with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::gateway::backup {

inline constexpr base::ErrorKind ErrCredentialMissing{"a declared saved credential is missing"};
inline constexpr base::ErrorKind ErrImportTokenInvalid{"import token is invalid or expired"};

struct BackupReply {
  int status = 500;
  std::string_view code;
  std::string_view message;
};

// Status, code and Chinese message for a failure of export, inspection or
// commit.
BackupReply backupErrorReply(const base::Error& error);

// The kind of secret store that failed while an import was applied.
enum class StorageKind : uint8_t { Credential = 1, ProxySecret = 2, SSHSecret = 3 };

struct StorageFailure final : base::ErrorPayload {
  explicit StorageFailure(StorageKind k) : kind(k) {}
  StorageKind kind;
};

// The store's error, marked with the store that failed.
base::Error storageError(StorageKind kind, const base::Error& cause);

}  // namespace tavix::gateway::backup
