/*
 * Keeps files directly inside one folder, addressed by bare names. Writing, reading and removing
 * first pass the name through isPlainFileName and only then join it to the folder's path, so a
 * name cannot lead elsewhere. Writes and removals go through the FileSystem held in fs_; reading
 * and listing do not use it. Clearing out temporary files combines the listing with removeFile.
 */
#include "platform/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/sys_error.h"

namespace tavix::platform {
namespace {

// "<target>.tmp-" and 16 lower-case hexadecimal digits: how the secret folders
// and the seal key named their temporary files before they all ended in ".tmp".
bool isEarlierTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 16;
  // The mark and digits take 21 characters, so the shortest match has 22: at least one must remain
  // for the target. This also keeps the subtractions below from wrapping.
  if (name.size() <= kMark.size() + kDigits) return false;
  if (name.substr(name.size() - kDigits - kMark.size(), kMark.size()) != kMark) return false;
  for (char c : name.substr(name.size() - kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// An embedded NUL is refused because a C path ends there: "a\0b" would reach the system as "a".
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

PrivateDirectory::PrivateDirectory(std::string path, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)), fs_(fs ? std::move(fs) : std::make_shared<PosixFileSystem>()) {}

std::string PrivateDirectory::filePath(std::string_view name) const { return joinPath(path_, name); }

base::Status PrivateDirectory::writeFile(std::string_view name, std::string_view bytes) const {
  if (!isPlainFileName(name)) return base::failMsg("invalid file name");
  return writeFileAtomically(*fs_, filePath(name), bytes, 0600);
}

base::Result<std::optional<std::string>> PrivateDirectory::readFile(std::string_view name) const {
  if (!isPlainFileName(name)) return base::failMsg("invalid file name");
  return readRegularFile(filePath(name));
}

base::Result<bool> PrivateDirectory::removeFile(std::string_view name) const {
  if (!isPlainFileName(name)) return base::failMsg("invalid file name");
  auto removed = fs_->remove(filePath(name));
  if (!removed) {
    // An absent file is an answer, not a failure, so losing a race with another remover does no
    // harm.
    if (removed.error().is(kErrFileNotFound)) return false;
    return base::fail(removed.error());
  }
  return true;
}

base::Result<std::vector<std::string>> PrivateDirectory::listRegularFiles() const {
  FileDescriptor folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return base::fail(sysError("open", path_, errno));
  // fdopendir takes over the descriptor only when it succeeds; until then folder still owns it.
  DIR* d = ::fdopendir(folder.get());
  if (d == nullptr) return base::fail(sysError("open", path_, errno));
  folder.release();  // the DIR owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before each call.
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Without following links, a link to a regular file shows up as a link and is left out below.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = 0;
      continue;  // gone meanwhile
    }
    if (S_ISREG(st.st_mode)) names.push_back(name);
    errno = 0;
  }
  // Saved first, since closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::fail(sysError("readdir", path_, err));
  return names;
}

base::Status PrivateDirectory::removeTemporaryFiles(const std::function<bool(std::string_view)>& ofInterest,
                                                    std::vector<std::string>* removed) const {
  auto names = listRegularFiles();
  if (!names) {
    // A folder that does not exist holds no leftovers, which counts as success.
    if (names.error().is(kErrFileNotFound)) return {};
    return base::fail(names.error());
  }
  base::Status first;
  for (const auto& name : *names) {
    if (!(isTemporaryFileName(name) || isEarlierTemporaryName(name)) || !ofInterest(name)) continue;
    auto gone = removeFile(name);
    if (!gone) {
      if (first) first = base::fail(gone.error());
      continue;
    }
    // False means the file vanished after the listing, so it is not reported as removed here.
    if (*gone && removed != nullptr) removed->push_back(name);
  }
  return first;
}

}  // namespace tavix::platform
