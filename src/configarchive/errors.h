// The fixed error values of the backup archive. Callers map them to replies,
// so which value a failure gives is part of the package's contract.
#pragma once

#include "base/error.h"

namespace tavix::configarchive {

inline constexpr base::ErrorKind ErrInvalidBackup{"invalid configuration backup"};
inline constexpr base::ErrorKind ErrBackupTooLarge{"configuration backup is too large"};
inline constexpr base::ErrorKind ErrBackupPasswordRequired{"backup password is required"};
inline constexpr base::ErrorKind ErrInvalidBackupPassword{"invalid backup password"};
inline constexpr base::ErrorKind ErrUnsupportedBackupVersion{"configuration backup version is not supported"};
inline constexpr base::ErrorKind ErrInvalidBackupSelection{"configuration backup selection is invalid"};

}  // namespace tavix::configarchive
