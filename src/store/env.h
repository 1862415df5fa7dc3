// The file operations the store needs are the platform's file layer, behind
// its interface so tests can inject faults (a failed fsync, a refused rename)
// without touching the real file system's permissions.
#pragma once

#include "platform/file_system.h"
#include "platform/paths.h"

namespace tavix::store {

using Env = platform::FileSystem;
using PosixEnv = platform::PosixFileSystem;
using WritableFile = platform::WritableFile;
using FileLock = platform::FileLock;

inline constexpr const base::ErrorKind& ErrFileNotFound = platform::kErrFileNotFound;
inline constexpr const base::ErrorKind& ErrFileExists = platform::kErrFileExists;
inline constexpr const base::ErrorKind& ErrLockHeld = platform::kErrLockHeld;

}  // namespace tavix::store
