/*
 * Chooses the log folder, shifts older logs aside and appends lines to an open descriptor. At
 * start the folder is created first, then the log is rotated, and only then opened: a descriptor
 * opened earlier would follow the renamed file into ".1". One mutex guards the descriptor for
 * writing, flushing and closing, and -1 marks it as closed.
 */
#include "platform/launcher_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace tavix::platform {

std::string launcherLogDirectory(const Environment& env, std::string_view folderName) {
  if (auto local = localAppDataDirectory(env)) return joinPath(joinPath(*local, folderName), "logs");
  // The shared temporary root is open to every user: only the checked
  // per-user folder there is ours.
  auto temp = userTempDirectory(env);
  const std::string root = temp ? *temp : joinPath(tempRootDirectory(env), std::string(kAppFolderName) + "-nobody");
  return joinPath(joinPath(root, folderName), "logs");
}

void rotateLauncherLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) < kLauncherLogRotateBytes) return;
  // The oldest pair goes first: ".2" moves to ".3", then ".1" to ".2". In the reverse order one
  // file would be carried through both steps.
  for (int n = 2; n >= 1; --n) {
    const std::string from = path + "." + std::to_string(n);
    const std::string to = path + "." + std::to_string(n + 1);
    ::unlink(to.c_str());
    ::rename(from.c_str(), to.c_str());
  }
  const std::string first = path + ".1";
  ::unlink(first.c_str());
  ::rename(path.c_str(), first.c_str());
}

std::shared_ptr<LauncherLogFile> LauncherLogFile::open(const std::string& path) {
  // O_APPEND puts each write at the current end of the file; O_NOFOLLOW makes a link under this
  // name fail the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  return std::shared_ptr<LauncherLogFile>(new LauncherLogFile(fd, path));
}

LauncherLogFile::~LauncherLogFile() { close(); }

void LauncherLogFile::writeLine(std::string_view line) {
  std::string buf(line);
  if (buf.empty() || buf.back() != '\n') buf += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // A failed write is dropped: there is nowhere else to report it.
  (void)writeAll(fd_, buf, path_);
}

void LauncherLogFile::flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

void LauncherLogFile::close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);
  // Turns later writes and flushes into no-ops and keeps the destructor from closing a number the
  // system may have reused.
  fd_ = -1;
}

std::shared_ptr<LauncherLogFile> startLauncherLog(const Environment& env, std::string_view folderName) {
  const std::string dir = launcherLogDirectory(env, folderName);
  if (!makeDirectories(dir, 0700)) return nullptr;
  const std::string path = joinPath(dir, kLauncherLogFileName);
  rotateLauncherLog(path);
  return LauncherLogFile::open(path);
}

}  // namespace tavix::platform
