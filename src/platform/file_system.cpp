/*
 * Wraps the POSIX file calls so that failures come back as errors carrying the path, and builds
 * whole-file replacement on top of them. Descriptors are held by an owner that closes them on
 * scope exit, so early returns do not leak them. The atomic write goes through the FileSystem
 * interface: it creates a temporary file beside the target, fills, syncs and closes it, then
 * renames it over the target. Helpers that look at a path without following symbolic links serve
 * callers that must know exactly which file stands there.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "platform/paths.h"

namespace tavix::platform {
namespace {

// Shared by the function that builds temporary names and the two that recognise them, so that
// cleanup finds what a write left behind.
constexpr std::string_view kTempSuffix = ".tmp";
// A leftover of a crashed process may hold a candidate name; a few fresh
// names are enough to get past it.
constexpr int kNameAttempts = 16;

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  base::Status append(std::string_view data) override { return writeAll(fd_.get(), data, path_); }
  base::Status sync() override {
    if (::fsync(fd_.get()) != 0) return base::fail(sysError("sync", path_, errno));
    return {};
  }
  // Reports the close error, which the destructor of the descriptor would drop. A second call does
  // nothing and succeeds.
  base::Status close() override { return fd_.close(path_); }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// Holding the descriptor is the whole lock: it lasts as long as this object, and the lock file
// itself stays on disk.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(FileDescriptor fd) : fd_(std::move(fd)) {}  // closing drops the flock

 private:
  FileDescriptor fd_;
};

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
// nothing.
int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Status FileDescriptor::close(std::string_view path) {
  if (fd_ < 0) return {};
  // The descriptor is given up before the result is known. Linux frees the number even when close
  // reports an error, so closing it again could hit a file opened since.
  if (::close(release()) != 0) return base::fail(sysError("close", path, errno));
  return {};
}

// Goes on after a short write: if 4 of 10 bytes were taken, the next call offers the other 6. On
// failure, part of the data may already be in the file.
base::Status writeAll(int fd, std::string_view bytes, std::string_view path) {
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

// Reads to the end without asking for a size, so it also works where the size is unknown. An error
// discards what was read so far.
base::Result<std::string> readAll(int fd, std::string_view path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<FileDescriptor> openForReading(const std::string& path) {
  // O_NONBLOCK: a planted FIFO must not hang the open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  return fd;
}

base::Result<std::optional<std::string>> readRegularFile(const std::string& path) {
  auto fd = openForReading(path);
  if (!fd) {
    // Only a missing file becomes an empty optional; other open errors, such as a symbolic link
    // refused by O_NOFOLLOW, stay errors.
    if (fd.error().is(kErrFileNotFound)) return std::optional<std::string>();
    return base::fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::failMsg("read " + path + ": not a regular file");
  // Sized once from fstat, so the string never grows and leaves no old copies of the content in
  // freed memory. Bytes added to the file after the fstat are not read.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd->get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The content may be secret, so a partial read is cleared. errno is saved first because the
      // cleanup could change it.
      OPENSSL_cleanse(out.data(), out.size());
      return base::fail(sysError("read", path, err));
    }
    // The file became shorter after the fstat; the resize below cuts the string to what was really
    // read.
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return std::optional<std::string>(std::move(out));
}

base::Status makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return base::fail(sysError("mkdir", path, ENOENT));
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder. The mode of a folder
  // that already exists is not changed.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentDirectory(path);
  // Ends the recursion at the root or at the start of a relative path. If only /data exists, a
  // call for /data/a/b first makes /data/a and then /data/a/b, both with the given mode less the
  // umask.
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator: fine when a folder now stands there.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", path, err));
  }
  return {};
}

// Flushes the folder's entries: syncing a file alone does not ensure that its new name outlives a
// crash.
base::Status syncDirectory(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  if (::fsync(fd.get()) != 0) return base::fail(sysError("sync", path, errno));
  return {};
}

// Target "state.json" with unique part "ab12" gives "state.json.ab12.tmp". The name stays in the
// target's folder, so a later rename or link does not have to cross file systems.
std::string temporaryFileName(std::string_view target, std::string_view unique) {
  return std::string(target) + "." + std::string(unique) + std::string(kTempSuffix);
}

bool isTemporaryFileOf(std::string_view name, std::string_view targetName) {
  // The strict size test asks for at least one character between the dot and the suffix: for
  // target "key", "key.a.tmp" matches and "key..tmp" does not. It comes first because it also
  // keeps the index below in range.
  return name.size() > targetName.size() + 1 + kTempSuffix.size() && base::startsWith(name, targetName) &&
         name[targetName.size()] == '.' && base::endsWith(name, kTempSuffix);
}

bool isTemporaryFileName(std::string_view name) {
  // A file named just ".tmp" does not count.
  return name.size() > kTempSuffix.size() && base::endsWith(name, kTempSuffix);
}

// Unlike readRegularFile, this follows symbolic links, does not check the file type, and reports a
// missing file as an error.
base::Result<std::string> PosixFileSystem::readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  return readAll(fd.get(), path);
}

base::Result<bool> PosixFileSystem::exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link whose target is gone still exists.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::fail(sysError("lstat", path, errno));
}

base::Result<std::unique_ptr<WritableFile>> PosixFileSystem::createExclusive(const std::string& path, mode_t mode) {
  // O_EXCL makes the call fail when the name is taken, so an existing file is never opened or cut
  // short.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  // The umask may have taken bits away; the file gets exactly what was asked.
  if (::fchmod(fd.get(), mode) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return base::fail(sysError("chmod", path, err));
  }
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, std::move(fd)));
}

base::Status PosixFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(sysError("rename", from + " " + to, errno));
  return {};
}

// A default for file layers without this operation: it fails at run time, so callers must be ready
// for the error.
base::Result<FileIdentity> FileSystem::identify(const std::string& path) {
  return base::failMsg("identify " + path + ": not supported by this file layer");
}

base::Status FileSystem::link(const std::string& from, const std::string& to) {
  return base::failMsg("link " + from + " " + to + ": not supported by this file layer");
}

base::Result<std::optional<FileIdentity>> identifyRegularFile(const std::string& path) {
  struct stat st {};
  // A symbolic link is not followed and is refused below as not regular, even when it points to a
  // regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return base::fail(sysError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::failMsg("identify " + path + ": not a regular file");
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time also moves when a file is rewritten and its modification time is then set
  // back. Both times are one count of nanoseconds: 2 s and 5 ns give 2000000005.
  id.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return std::optional<FileIdentity>(id);
}

base::Result<FileIdentity> PosixFileSystem::identify(const std::string& path) {
  auto id = identifyRegularFile(path);
  if (!id) return base::fail(id.error());
  // Here a missing file is an error, while identifyRegularFile reports it as an empty optional.
  if (!*id) return base::fail(sysError("lstat", path, ENOENT));
  return **id;
}

base::Status PosixFileSystem::link(const std::string& from, const std::string& to) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never
  // the file it points to.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return base::fail(sysError("link", from + " " + to, errno));
  return {};
}

base::Status PosixFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::fail(sysError("remove", path, errno));
  return {};
}

base::Result<std::vector<std::string>> PosixFileSystem::listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fail(sysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells the two apart, so it
  // must be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::fail(sysError("readdir", dir, err));
  return names;
}

base::Status PosixFileSystem::syncDir(const std::string& dir) { return syncDirectory(dir); }

base::Status PosixFileSystem::createDirs(const std::string& path, mode_t mode) { return makeDirectories(path, mode); }

base::Result<std::unique_ptr<FileLock>> PosixFileSystem::lockFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  // Does not wait: a lock held elsewhere is returned as an error at once, and only an interrupted
  // call is repeated. flock belongs to the open file, so a second lockFile on the same path in
  // this process also fails.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return base::fail(sysError("lock", path, errno));
  }
  return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(std::move(fd)));
}

// Eight random bytes become 16 hexadecimal characters.
std::string PosixFileSystem::uniqueSuffix() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) == 1)
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // Without the random source the name is still unlikely to clash; a clash
  // only costs another attempt (see createTemporaryFileFor).
  return std::to_string(::getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

base::Result<std::pair<std::unique_ptr<WritableFile>, std::string>> createTemporaryFileFor(FileSystem& fs,
                                                                                           const std::string& target,
                                                                                           mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = temporaryFileName(target, fs.uniqueSuffix());
    auto created = fs.createExclusive(tmp, mode);
    if (created) return std::make_pair(std::move(*created), std::move(tmp));
    // Only a name clash is tried again, with a fresh suffix, and the 16th clash is returned. Other
    // errors, such as a missing folder, would not go away with another name.
    if (!created.error().is(kErrFileExists) || attempt + 1 >= kNameAttempts) return base::fail(created.error());
  }
}

// Readers of the target see either the old content or the new, never a mix. The target becomes a
// new file with the given mode; the mode of the old one is not carried over.
base::Status writeFileAtomically(FileSystem& fs, const std::string& target, std::string_view bytes, mode_t mode) {
  auto created = createTemporaryFileFor(fs, target, mode);
  if (!created) return base::fail(created.error());
  auto& [file, tmp] = *created;

  // Also used after the file has been closed; closing twice does no harm in PosixWritableFile.
  auto abandon = [&](base::Error err) -> base::Status {
    (void)file->close();
    (void)fs.remove(tmp);
    return base::fail(std::move(err));
  };
  if (auto st = file->append(bytes); !st) return abandon(st.error());
  // The sync must come before the rename, or a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (auto st = file->sync(); !st) return abandon(st.error());
  if (auto st = file->close(); !st) return abandon(st.error());
  if (auto st = fs.rename(tmp, target); !st) {
    base::Error err = st.error();
    // Adds a second kind to the error, so a caller can tell that the new content was written and
    // only the replacement failed.
    err.also(kErrReplaceFile);
    return abandon(std::move(err));
  }
  (void)fs.syncDir(parentDirectory(target));
  // By now the target is replaced, so a failed folder sync is ignored and does not turn the write
  // into an error.
  return {};
}

}  // namespace tavix::platform
