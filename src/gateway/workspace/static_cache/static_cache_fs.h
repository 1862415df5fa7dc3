// The file-system steps of the static asset cache that the platform's file
// layer (platform/file_system.h) has no use for elsewhere: ranged reads of an
// open entry, its last-use time, and walks of the cache folder that never
// follow a link into or out of it. Folders, new files and their temporary
// names come from the platform layer. Error texts keep the cache's form,
// "<op> <path>: <reason>" with the reason in lower case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/file_system.h"

namespace tavix::gateway::static_cache_fs {

// "op path: reason", for an errno value.
base::Error sysError(std::string_view op, const std::string& path, int err);

// The platform's error with its reason in lower case, as every error of the
// cache reads.
base::Error lowerCaseReason(const base::Error& err);

// Opens a regular file for reading without following a final link; errno is
// left in *err on failure (ENOENT for a missing file).
base::Result<platform::FileDescriptor> openRegular(const std::string& path, int* err = nullptr);
// Up to `length` bytes from `offset`; fewer only at the end of the file.
base::Result<std::string> readAt(int fd, const std::string& path, uint64_t offset, uint64_t length);
// Sets access and modification time; failures are the caller's to ignore.
bool touch(int fd, const base::Time& when);
// The same for a file by name, without following a final link.
bool touchPath(const std::string& path, const base::Time& when);

// Calls onFile for every regular file below root (links, devices and the
// like are skipped, never followed). Folders that cannot be opened are
// skipped; only a root that cannot be opened is an error, and a missing root
// is an empty tree.
struct FileInfo {
  std::string path;
  int64_t size = 0;
  base::Time modTime;
};
base::Status walkRegularFiles(const std::string& root, const std::function<void(const FileInfo&)>& onFile);

// Names in a folder, sorted; *missing is set for a folder that does not exist.
base::Result<std::vector<std::string>> listFolder(const std::string& dir, bool* missing);

}  // namespace tavix::gateway::static_cache_fs
