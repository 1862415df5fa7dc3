// A folder of private files (secret files, saved credentials): the folder is
// owner-only and every file is written owner read-write through the file
// layer's atomic write (see platform/file_system.h), so a crash leaves either
// the old or the new file, never a torn one.
//
// Names are single path components; anything with a slash, "." or ".." is
// refused before the disk is touched. Files are opened without following
// links. The object holds no state of its own, so any thread may call it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace tavix::platform {

// Whether text is a single, plain file name.
bool isPlainFileName(std::string_view name);

class PrivateDirectory {
 public:
  // Files go through fs, the real file system unless a test injects one.
  explicit PrivateDirectory(std::string path, std::shared_ptr<FileSystem> fs = nullptr);

  const std::string& path() const { return path_; }
  std::string filePath(std::string_view name) const;

  // Writes bytes to name (mode 0600). On failure the temporary file is
  // removed and the old file stays. A failed rename carries kErrReplaceFile.
  base::Status writeFile(std::string_view name, std::string_view bytes) const;

  // The file's bytes; nullopt when there is no such file. A link or anything
  // else that is not a regular file is an error.
  base::Result<std::optional<std::string>> readFile(std::string_view name) const;

  // Removes the file; true when it existed, false when it was already gone.
  base::Result<bool> removeFile(std::string_view name) const;

  // Names of the regular files in the folder (links, folders and others left
  // out), in no particular order.
  base::Result<std::vector<std::string>> listRegularFiles() const;

  // Removes the temporary files (see temporaryFileName, and the
  // "<target>.tmp-<16 hex digits>" names of earlier versions) whose names
  // pass ofInterest: only a crash leaves them, so call it only while no
  // writer can be at work in the folder. Goes on after a failure and returns
  // the first one; the removed names are appended to removed when given.
  base::Status removeTemporaryFiles(const std::function<bool(std::string_view)>& ofInterest,
                                    std::vector<std::string>* removed = nullptr) const;

 private:
  std::string path_;
  std::shared_ptr<FileSystem> fs_;
};

}  // namespace tavix::platform
