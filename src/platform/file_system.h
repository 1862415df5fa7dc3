// The launcher's one layer over POSIX files. Every store, the seal key and
// the credential vault write through it, so each of them gets the same
// guarantees:
//
//  - a whole-file write goes to a fresh temporary file beside the target
//    (exclusive create, never through a link, exact mode), is flushed, renamed
//    over the target and the folder is flushed: a crash leaves the old or the
//    new content, never a mixture;
//  - temporary files are named "<target>.<unique>.tmp", so a start-up after a
//    crash recognises the leftovers by name;
//  - errors read "<op> <path>: <reason>" and carry the errno and, for the
//    cases callers branch on, a kind (missing file, taken name, held lock).
//
// FileSystem is an interface so tests can fail any single step; PosixFileSystem
// is the real one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sys_error.h"

namespace tavix::platform {

// Marks the failure of the rename step of writeFileAtomically (the old file is
// untouched in every failure case; callers word the two steps differently).
inline constexpr base::ErrorKind kErrReplaceFile{"replace file failed"};

// Owns one open descriptor; closes it when dropped. close() reports the
// result, since a write error may surface only there.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; the descriptor is gone afterwards even when this fails.
  base::Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and interruptions.
base::Status writeAll(int fd, std::string_view bytes, std::string_view path);
// Reads to the end of the file.
base::Result<std::string> readAll(int fd, std::string_view path);

// Opens an existing file for reading without following a link in its last
// component (a link fails with ELOOP).
base::Result<FileDescriptor> openForReading(const std::string& path);
// The content of a regular file, read without following a link and sized up
// front so a secret is never left in an outgrown buffer; nullopt when there
// is no such file. Anything that is not a regular file is an error.
base::Result<std::optional<std::string>> readRegularFile(const std::string& path);

// Creates path and any missing parents with the given mode (mkdir -p).
// Existing folders keep their mode.
base::Status makeDirectories(const std::string& path, mode_t mode = 0700);
// Flushes a folder's entries (a rename or link in it) to the disk.
base::Status syncDirectory(const std::string& path);

// "<target>.<unique>.tmp": the name of a temporary file written for target.
std::string temporaryFileName(std::string_view target, std::string_view unique);
// Whether name is a temporary file name made for targetName (both without
// folder).
bool isTemporaryFileOf(std::string_view name, std::string_view targetName);
// Whether name is any temporary file name of this layer.
bool isTemporaryFileName(std::string_view name);

// A file opened for writing. Closing is explicit so its error is seen; the
// destructor closes silently when the caller gave up early.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual base::Status append(std::string_view data) = 0;
  virtual base::Status sync() = 0;
  virtual base::Status close() = 0;
};

// Which file a name leads to and its last changes, enough to tell that a
// file is still the one seen earlier: an in-place write moves the times, a
// change of owner or mode the status time, a replacement brings another
// inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file on the real file system, without following
// a link in the last component; nullopt when nothing has the name.
base::Result<std::optional<FileIdentity>> identifyRegularFile(const std::string& path);

// An exclusive lock held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whole content; a missing file carries kErrFileNotFound.
  virtual base::Result<std::string> readFile(const std::string& path) = 0;
  // Whether anything (a dangling link included) exists under the name.
  virtual base::Result<bool> exists(const std::string& path) = 0;
  // Creates a new file, never following a link and never reusing an existing
  // name (kErrFileExists), with exactly the given permission bits.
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
  // missing; fails with kErrLockHeld at once when another holder has it,
  // whether in this process or another.
  virtual base::Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) = 0;
  // A short text that differs on every call in this process and between
  // processes, for names of temporary files.
  virtual std::string uniqueSuffix() = 0;
  // The identity of a regular file, without following a link in the last
  // component. A layer that cannot tell fails, and callers do without.
  virtual base::Result<FileIdentity> identify(const std::string& path);
  // A second name `to` (which must not exist) for the file `from`, never
  // following a link in `from`. A layer that cannot link fails, and callers
  // do without.
  virtual base::Status link(const std::string& from, const std::string& to);
};

// The real file system. Holds no state, so one object serves every thread.
class PosixFileSystem : public FileSystem {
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
  // 16 random hexadecimal digits.
  std::string uniqueSuffix() override;
  base::Result<FileIdentity> identify(const std::string& path) override;
  base::Status link(const std::string& from, const std::string& to) override;
};

// Creates a new temporary file for target (see temporaryFileName) with the
// given mode, choosing another name while a leftover holds the first; returns
// the file and its path.
base::Result<std::pair<std::unique_ptr<WritableFile>, std::string>> createTemporaryFileFor(FileSystem& fs,
                                                                                           const std::string& target,
                                                                                           mode_t mode);

// Replaces target with bytes through a temporary file (see the top of this
// file). On failure the temporary file is removed and the old file stays; a
// failed rename carries kErrReplaceFile. A failed folder flush is ignored:
// the rename has happened and the content is already on the disk.
base::Status writeFileAtomically(FileSystem& fs, const std::string& target, std::string_view bytes, mode_t mode = 0600);

}  // namespace tavix::platform
