/*
 * Carries out the store's file operations with POSIX calls and turns their failures into errors
 * that name the operation and path. A newly opened descriptor sits in an FdGuard, so early returns
 * close it; release() then hands it to the writable file or lock object that owns it from there
 * on. For a replacement to survive a crash, data has to be appended and synced before the rename,
 * and the folder synced after it.
 */
#include "store/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavix::store {
namespace {

using base::Error;
using base::fail;

// "open /path: No such file or directory", with the matching kind attached.
Error sysError(std::string_view op, const std::string& path, int err) {
  // Callers branch on the attached kind, not on the text; other errno values get the message
  // alone.
  Error e = Error::msg(std::string(op) + " " + path + ": " + std::error_code(err, std::generic_category()).message());
  if (err == ENOENT) e.also(ErrFileNotFound);
  if (err == EEXIST) e.also(ErrFileExists);
  if (err == EWOULDBLOCK) e.also(ErrLockHeld);
  return e;
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status append(std::string_view data) override {
    while (!data.empty()) {
      // write may take only part of the data: if 4 of 10 bytes go out, the prefix is dropped and
      // the next pass sends the other 6.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Status sync() override {
    if (::fsync(fd_) != 0) return fail(sysError("sync", path_, errno));
    return {};
  }

  base::Status close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before closing, so neither the destructor nor a second close() can close a number
    // the system has since reused.
    fd_ = -1;
    // The descriptor is gone after close() even when it reports an error.
    if (::close(fd) != 0) return fail(sysError("close", path_, errno));
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }  // closing drops the flock

 private:
  int fd_;
};

}  // namespace

// Purely textual: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<std::string> PosixEnv::readFile(const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<bool> PosixEnv::exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(sysError("lstat", path, errno));
}

base::Result<std::unique_ptr<WritableFile>> PosixEnv::createExclusive(const std::string& path, mode_t mode) {
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a symbolic link, so an
  // existing file is never truncated or reused.
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  // The umask may have taken bits away; the file gets exactly what was asked.
  if (::fchmod(fd.get(), mode) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return fail(sysError("chmod", path, err));
  }
  return std::make_unique<PosixWritableFile>(path, fd.release());
}

base::Status PosixEnv::rename(const std::string& from, const std::string& to) {
  // An existing file at the target is replaced in one step; readers see either the old or the new
  // one.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError("rename", from + " " + to, errno));
  return {};
}

base::Status PosixEnv::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
  return {};
}

base::Result<std::vector<std::string>> PosixEnv::listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(sysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno that was zero beforehand
  // tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError("readdir", dir, err));
  return names;
}

base::Status PosixEnv::syncDir(const std::string& dir) {
  // Syncing a file does not cover its directory entry; new or renamed names become durable through
  // the folder's own descriptor.
  FdGuard fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", dir, errno));
  return {};
}

base::Status PosixEnv::createDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(sysError("mkdir", path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentDir(path);
  // Builds missing ancestors first: for "/a/b/c" with only "/a" present, the call for "/a/b" runs
  // before c is made. The recursion ends at an existing folder, "/" or ".". The umask still
  // applies to mode here, unlike in createExclusive.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = createDirs(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else made it in the meantime: fine when it is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

base::Result<std::unique_ptr<FileLock>> PosixEnv::lockFile(const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which becomes ErrLockHeld. The lock
  // belongs to this open of the file, so a second open in the same process is refused too.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail(sysError("lock", path, errno));
  }
  return std::make_unique<PosixFileLock>(fd.release());
}

std::string PosixEnv::uniqueSuffix() {
  // The process id separates processes and the counter separates calls within one; relaxed order
  // is enough because only distinct values matter.
  return std::to_string(::getpid()) + "-" + std::to_string(counter_.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace tavix::store
