// The few file-system steps the static asset cache takes, on POSIX calls so
// that links are never followed into or out of the cache folder and every
// new file is created exclusively and owner-only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"

namespace tavix::gateway::static_cache_fs {

// "op path: reason", for an errno value.
base::Error sysError(std::string_view op, const std::string& path, int err);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes and reports the close's own failure (a late write error).
  base::Status close(const std::string& path);

 private:
  int fd_ = -1;
};

// Creates the folder and any missing parents with `mode`.
base::Status mkdirAll(const std::string& path, mode_t mode);

// Opens a regular file for reading without following a final link; errno is
// left in *err on failure (ENOENT for a missing file).
base::Result<UniqueFd> openRegular(const std::string& path, int* err = nullptr);
// Up to `length` bytes from `offset`; fewer only at the end of the file.
base::Result<std::string> readAt(int fd, const std::string& path, uint64_t offset, uint64_t length);
// Sets access and modification time; failures are the caller's to ignore.
bool touch(int fd, const base::Time& when);

// A new file named prefix + random digits in `dir`, created with O_EXCL and
// O_NOFOLLOW, mode 0600.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
base::Result<TempFile> createTemp(const std::string& dir, std::string_view prefix, base::RandomSource& random);
base::Status writeAll(int fd, const std::string& path, std::string_view bytes);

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
