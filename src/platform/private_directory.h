// A folder of private files (secret files, saved credentials, the seal key):
// the folder is owner-only, every file is written owner read-write through a
// fresh temporary file that is flushed to disk and renamed over the old one,
// and the folder is flushed after the rename, so a crash leaves either the old
// or the new file, never a torn one.
//
// Names are single path components; anything with a slash, "." or ".." is
// refused before the disk is touched. Files are opened without following
// links. The object holds only the path: each operation opens the folder
// afresh, so any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace tavix::platform {

// Marks the failure of the rename step of PrivateDirectory::writeFile (the
// old file is untouched in every failure case; callers word the two steps
// differently).
inline constexpr base::ErrorKind kErrReplaceFile{"replace file failed"};

// Creates path and any missing parents with the given mode (mkdir -p).
// Existing folders keep their mode.
base::Status makeDirectories(const std::string& path, mode_t mode = 0700);

// Whether text is a single, plain file name.
bool isPlainFileName(std::string_view name);

class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  std::string filePath(std::string_view name) const;

  // Writes bytes to name (mode 0600): unique temporary file opened with
  // O_EXCL|O_NOFOLLOW, fsync, rename, fsync of the folder. On failure the
  // temporary file is removed and the old file stays. A failed rename carries
  // kErrReplaceFile.
  base::Status writeFile(std::string_view name, std::string_view bytes) const;

  // The file's bytes; nullopt when there is no such file. A link or anything
  // else that is not a regular file is an error.
  base::Result<std::optional<std::string>> readFile(std::string_view name) const;

  // Removes the file; true when it existed, false when it was already gone.
  base::Result<bool> removeFile(std::string_view name) const;

  // Names of the regular files in the folder (links, folders and others left
  // out), in no particular order.
  base::Result<std::vector<std::string>> listRegularFiles() const;

 private:
  base::Result<int> openFolder() const;

  std::string path_;
};

}  // namespace tavix::platform
