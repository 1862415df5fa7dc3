/*
 * Wraps the POSIX calls for reading, touching and listing cache files, and turns failures into
 * errors of one form. Reads and touches work on an open descriptor, so they stay with the same
 * file when its name is replaced meanwhile; touchPath goes by name instead. The walk opens the
 * root once and reaches everything below it relative to an open folder, reporting regular files
 * through a callback. Entries that vanish during a walk are passed over.
 */
#include "gateway/workspace/static_cache/static_cache_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavix::gateway::static_cache_fs {
namespace {

// Deeper trees are not ours; the cache has three levels.
constexpr int kMaxWalkDepth = 16;

base::Time timeOf(const struct timespec& ts) {
  return base::Time::fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

// Takes ownership of dirFd: closedir releases it, or close when fdopendir fails. The root has
// depth 0, so files in folders at depth 16 are still reported, but folders below those are not
// entered.
void walkFolder(int dirFd, const std::string& dirPath, int depth, const std::function<void(const FileInfo&)>& onFile) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  // Names first, so the descriptor budget stays at one folder per level.
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  for (const auto& name : names) {
    struct stat st {};
    // A file may be removed between the listing and this call; that is no reason to end the walk.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = dirPath + "/" + name;
    if (S_ISREG(st.st_mode)) {
      onFile(FileInfo{path, static_cast<int64_t>(st.st_size), timeOf(st.st_mtim)});
    } else if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
      // O_NOFOLLOW and O_DIRECTORY repeat the test made by fstatat, because the name may have been
      // swapped for a link in between.
      const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walkFolder(child, path, depth + 1, onFile);
    }
  }
  ::closedir(dir);
}

// Access and modification time, both `when`.
std::array<struct timespec, 2> timesOf(const base::Time& when) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(when.unixSeconds());
  t.tv_nsec = when.nanos();
  return {t, t};
}

// "/var/cache//" becomes "/var/cache", so joined paths get a single slash; "/" itself is kept.
std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

base::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return base::Error::msg(std::string(op) + " " + path + ": " + reason);
}

base::Error lowerCaseReason(const base::Error& err) {
  std::string text = err.message();
  // Searches from the end because the path before the reason may itself contain ": ".
  const auto colon = text.rfind(": ");
  if (colon != std::string::npos && colon + 2 < text.size()) {
    char& first = text[colon + 2];
    if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  }
  return base::Error::msg(std::move(text));
}

base::Result<platform::FileDescriptor> openRegular(const std::string& path, int* err) {
  auto fd = platform::openForReading(path);
  if (!fd) {
    // Taken from the platform's own error, as lowerCaseReason builds a new one from the text
    // alone.
    if (err) *err = platform::errnoOf(fd.error());
    return base::fail(lowerCaseReason(fd.error()));
  }
  struct stat st {};
  // Checks the descriptor rather than the name, so the file tested is the file that will be read.
  // A folder or device is reported as EINVAL.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (err) *err = EINVAL;
    return base::fail(sysError("open", path, EINVAL));
  }
  return std::move(*fd);
}

// Allocates the full length up front, so the caller must bound it first. pread leaves the
// descriptor's file position alone.
base::Result<std::string> readAt(int fd, const std::string& path, uint64_t offset, uint64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same range is tried again.
      if (errno == EINTR) continue;
      return base::fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the unused zero bytes when the file ended early: 100 bytes asked for at offset 50 of a
  // 120-byte file give 70.
  out.resize(got);
  return out;
}

bool touch(int fd, const base::Time& when) {
  const auto times = timesOf(when);
  return ::futimens(fd, times.data()) == 0;
}

bool touchPath(const std::string& path, const base::Time& when) {
  const auto times = timesOf(when);
  return ::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) == 0;
}

base::Status walkRegularFiles(const std::string& rawRoot, const std::function<void(const FileInfo&)>& onFile) {
  const std::string root = trimTrailingSlashes(rawRoot);
  // The root is configuration and may itself be a link; nothing below it is
  // followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::fail(sysError("open", root, errno));
  }
  // Hands fd over; it must not be closed here.
  walkFolder(fd, root, 0, onFile);
  return {};
}

base::Result<std::vector<std::string>> listFolder(const std::string& rawDir, bool* missing) {
  const std::string dir = trimTrailingSlashes(rawDir);
  *missing = false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return std::vector<std::string>{};
    }
    return base::fail(sysError("open", dir, errno));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::fail(sysError("open", dir, err));
  }
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives names in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavix::gateway::static_cache_fs
