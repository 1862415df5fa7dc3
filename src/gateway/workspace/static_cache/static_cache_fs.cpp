#include "gateway/workspace/static_cache/static_cache_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = dirPath + "/" + name;
    if (S_ISREG(st.st_mode)) {
      onFile(FileInfo{path, static_cast<int64_t>(st.st_size), timeOf(st.st_mtim)});
    } else if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
      const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walkFolder(child, path, depth + 1, onFile);
    }
  }
  ::closedir(dir);
}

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

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status UniqueFd::close(const std::string& path) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return base::fail(sysError("close", path, errno));
  return {};
}

base::Status mkdirAll(const std::string& rawPath, mode_t mode) {
  const std::string path = trimTrailingSlashes(rawPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", path, ENOTDIR));
  }
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(path.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another writer may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", path, err));
  }
  return {};
}

base::Result<UniqueFd> openRegular(const std::string& path, int* err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (err) *err = errno;
    return base::fail(sysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (err) *err = EINVAL;
    return base::fail(sysError("open", path, EINVAL));
  }
  return fd;
}

base::Result<std::string> readAt(int fd, const std::string& path, uint64_t offset, uint64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

bool touch(int fd, const base::Time& when) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(when.unixSeconds());
  times[0].tv_nsec = when.nanos();
  times[1] = times[0];
  return ::futimens(fd, times) == 0;
}

base::Result<TempFile> createTemp(const std::string& dir, std::string_view prefix, base::RandomSource& random) {
  int lastErr = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto bytes = random.bytes(8);
    if (!bytes) return base::fail(bytes.error());
    uint64_t n = 0;
    for (const char c : *bytes) n = (n << 8) | static_cast<unsigned char>(c);
    std::string path = dir + "/" + std::string(prefix) + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    lastErr = errno;
    if (lastErr != EEXIST) return base::fail(sysError("open", path, lastErr));
  }
  return base::fail(sysError("open", dir + "/" + std::string(prefix) + "*", lastErr));
}

base::Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavix::gateway::static_cache_fs
