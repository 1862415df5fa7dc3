#include "platform/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace tavix::platform {
namespace {

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a write error may surface only here).
  int closeNow() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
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

base::Result<std::string> temporaryName(std::string_view name) {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::failMsg("secure random source failed");
  return std::string(name) + ".tmp-" +
         base::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Status makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return base::failMsg("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentDirectory(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = makeDirectories(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator: fine when a folder now stands there.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", path, err));
  }
  return {};
}

std::string PrivateDirectory::filePath(std::string_view name) const { return joinPath(path_, name); }

base::Result<int> PrivateDirectory::openFolder() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("open", path_, errno));
  return fd;
}

base::Status PrivateDirectory::writeFile(std::string_view name, std::string_view bytes) const {
  if (!isPlainFileName(name)) return base::failMsg("invalid file name");
  auto dirFd = openFolder();
  if (!dirFd) return base::fail(dirFd.error());
  FdGuard dir(*dirFd);

  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto candidate = temporaryName(name);
    if (!candidate) return base::fail(candidate.error());
    tmpName = std::move(*candidate);
    fd = ::openat(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::fail(sysError("open", filePath(tmpName), errno));
  }
  if (fd < 0) return base::failMsg("could not choose a unique temporary file name in " + path_);
  FdGuard file(fd);
  const std::string tmpPath = filePath(tmpName);

  auto abandon = [&](base::Error e) -> base::Status {
    if (file.get() >= 0) file.closeNow();
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    return base::fail(std::move(e));
  };
  // The process umask may have taken bits away; the mode must be exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return abandon(sysError("chmod", tmpPath, errno));
  if (auto st = writeAll(file.get(), bytes, tmpPath); !st) return abandon(st.error());
  if (::fsync(file.get()) != 0) return abandon(sysError("sync", tmpPath, errno));
  if (file.closeNow() != 0) return abandon(sysError("close", tmpPath, errno));
  const std::string target(name);
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), target.c_str()) != 0) {
    base::Error e = sysError("rename", tmpPath + " " + filePath(target), errno);
    e.also(kErrReplaceFile);
    return abandon(std::move(e));
  }
  // The rename is durable only once the folder itself is flushed. The new
  // content is already in place, so a failure here is not reported as a
  // failed write.
  ::fsync(dir.get());
  return {};
}

base::Result<std::optional<std::string>> PrivateDirectory::readFile(std::string_view name) const {
  if (!isPlainFileName(name)) return base::failMsg("invalid file name");
  auto dirFd = openFolder();
  if (!dirFd) return base::fail(dirFd.error());
  FdGuard dir(*dirFd);
  const std::string target(name);
  const std::string path = filePath(target);
  const int fd = ::openat(dir.get(), target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail(sysError("open", path, errno));
  }
  FdGuard file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::failMsg("read " + path + ": not a regular file");
  // Sized up front so that the secret is never left behind in a buffer that
  // was outgrown and freed unwiped.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(file.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return base::fail(sysError("read", path, err));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return std::optional<std::string>(std::move(out));
}

base::Result<bool> PrivateDirectory::removeFile(std::string_view name) const {
  if (!isPlainFileName(name)) return base::failMsg("invalid file name");
  auto dirFd = openFolder();
  if (!dirFd) return base::fail(dirFd.error());
  FdGuard dir(*dirFd);
  const std::string target(name);
  if (::unlinkat(dir.get(), target.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return base::fail(sysError("remove", filePath(target), errno));
  }
  return true;
}

base::Result<std::vector<std::string>> PrivateDirectory::listRegularFiles() const {
  auto dirFd = openFolder();
  if (!dirFd) return base::fail(dirFd.error());
  DIR* d = ::fdopendir(*dirFd);
  if (d == nullptr) {
    const int err = errno;
    ::close(*dirFd);
    return base::fail(sysError("open", path_, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = 0;
      continue;  // gone meanwhile
    }
    if (S_ISREG(st.st_mode)) names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::fail(sysError("readdir", path_, err));
  return names;
}

}  // namespace tavix::platform
