// The file operations the store needs, behind one interface so tests can
// inject faults (a failed fsync, a refused rename) without touching the real
// file system's permissions.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::store {

// Kinds the file layer attaches so callers can branch without parsing text.
inline constexpr base::ErrorKind ErrFileNotFound{"file does not exist"};
inline constexpr base::ErrorKind ErrFileExists{"file already exists"};
inline constexpr base::ErrorKind ErrLockHeld{"lock is held elsewhere"};

// A file opened for writing. Closing is explicit so its error is seen; the
// destructor closes silently when the caller gave up early.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual base::Status append(std::string_view data) = 0;
  virtual base::Status sync() = 0;
  virtual base::Status close() = 0;
};

// An exclusive lock held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class Env {
 public:
  virtual ~Env() = default;

  // Whole content; a missing file carries ErrFileNotFound.
  virtual base::Result<std::string> readFile(const std::string& path) = 0;
  // Whether anything (a dangling link included) exists under the name.
  virtual base::Result<bool> exists(const std::string& path) = 0;
  // Creates a new file, never following a link and never reusing an existing
  // name (ErrFileExists), with exactly the given permission bits.
  virtual base::Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& path, mode_t mode) = 0;
  virtual base::Status rename(const std::string& from, const std::string& to) = 0;
  virtual base::Status remove(const std::string& path) = 0;
  // Names (not paths) of the entries of a folder.
  virtual base::Result<std::vector<std::string>> listDir(const std::string& dir) = 0;
  // Flushes a folder's entries (a rename in it) to the disk.
  virtual base::Status syncDir(const std::string& dir) = 0;
  // Creates the folder and any missing parents with the given mode.
  virtual base::Status createDirs(const std::string& path, mode_t mode) = 0;
  // Takes an exclusive advisory lock on the file, creating it (0600) when
  // missing; fails with ErrLockHeld at once when another holder has it,
  // whether in this process or another.
  virtual base::Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) = 0;
  // A short text that differs on every call in this process and between
  // processes, for names of temporary files.
  virtual std::string uniqueSuffix() = 0;
};

// The real file system.
class PosixEnv final : public Env {
 public:
  base::Result<std::string> readFile(const std::string& path) override;
  base::Result<bool> exists(const std::string& path) override;
  base::Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& path, mode_t mode) override;
  base::Status rename(const std::string& from, const std::string& to) override;
  base::Status remove(const std::string& path) override;
  base::Result<std::vector<std::string>> listDir(const std::string& dir) override;
  base::Status syncDir(const std::string& dir) override;
  base::Status createDirs(const std::string& path, mode_t mode) override;
  base::Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) override;
  std::string uniqueSuffix() override;

 private:
  std::atomic<uint64_t> counter_{0};
};

// Folder part of a path ("." when it has none).
std::string parentDir(const std::string& path);

}  // namespace tavix::store
