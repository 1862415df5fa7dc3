/*
 * Builds the launcher's paths from environment variables and prepares the per-user temporary
 * folder. The functions stack: a base folder comes from an absolute XDG variable or from the home
 * directory, a folder name is joined to it, and a file name may follow. A missing home directory
 * is passed up as an error through each layer that needed it. Only the temporary folder involves
 * system calls, and the runtime directory reaches it when its own variable is unusable.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace tavix::platform {
namespace {

// A relative value counts as unset, since the folder it names would change with the working
// directory.
bool isAbsolute(const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; }

}  // namespace

// Puts exactly one slash at the seam: "a//" and "/b" give "a/b", and "/" with "b" gives "/b". An
// empty dir returns name unchanged; an empty name leaves a trailing slash, as in "a/".
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.back() != '/') out.push_back('/');
  std::string_view n = name;
  while (!n.empty() && n.front() == '/') n.remove_prefix(1);
  out.append(n);
  return out;
}

// Trailing slashes are dropped before the last component is cut off, so "a//b/" gives "a". The
// root is its own parent, and an empty path gives ".".
std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

base::Result<std::string> homeDirectory(const Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty()) return base::failMsg("$HOME is not defined");
  return *home;
}

base::Result<std::string> userConfigDirectory(const Environment& env) {
  if (auto xdg = env.get("XDG_CONFIG_HOME"); isAbsolute(xdg)) return *xdg;
  auto home = homeDirectory(env);
  if (!home) return base::fail(home.error());
  return joinPath(*home, ".config");
}

std::string instanceFolderName(std::string_view suffix) {
  std::string name(kAppFolderName);
  if (!suffix.empty()) {
    name += '-';
    name += suffix;
  }
  return name;
}

base::Result<std::string> defaultDataDirectory(const Environment& env) { return dataDirectory(env, kAppFolderName); }

base::Result<std::string> dataDirectory(const Environment& env, std::string_view folderName) {
  auto config = userConfigDirectory(env);
  if (!config) return base::fail(config.error());
  return joinPath(*config, folderName);
}

base::Result<std::string> localAppDataDirectory(const Environment& env) {
  if (auto xdg = env.get("XDG_DATA_HOME"); isAbsolute(xdg)) return *xdg;
  auto home = homeDirectory(env);
  if (!home) return base::fail(home.error());
  return joinPath(*home, ".local/share");
}

base::Result<std::string> localDataDirectory(const Environment& env) { return localDataDirectory(env, kAppFolderName); }

base::Result<std::string> localDataDirectory(const Environment& env, std::string_view folderName) {
  auto local = localAppDataDirectory(env);
  if (!local) return base::fail(local.error());
  return joinPath(*local, folderName);
}

base::Result<std::string> sealKeyPath(const Environment& env) { return sealKeyPath(env, kAppFolderName); }

base::Result<std::string> sealKeyPath(const Environment& env, std::string_view folderName) {
  auto dir = localDataDirectory(env, folderName);
  if (!dir) return base::fail(dir.error());
  return joinPath(*dir, kSealKeyFileName);
}

base::Result<std::string> runtimeDirectory(const Environment& env) {
  if (auto xdg = env.get("XDG_RUNTIME_DIR"); isAbsolute(xdg)) return *xdg;
  // This fallback may create the folder or change its mode, so the call can fail for reasons
  // beyond the environment.
  return userTempDirectory(env);
}

std::string tempRootDirectory(const Environment& env) {
  auto tmp = env.get("TMPDIR");
  if (tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

base::Result<std::string> userTempDirectory(const Environment& env) {
  // The effective user id both names the folder and is compared with its owner below.
  const uid_t uid = ::geteuid();
  const std::string path = joinPath(tempRootDirectory(env), std::string(kAppFolderName) + "-" + std::to_string(uid));
  // An existing entry is no error yet; the open and the checks below decide whether it is
  // acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(sysError("mkdir", path, errno));
  // The temporary root is shared with other users: whatever sits at this name
  // is only accepted when it is a folder of ours, reached without a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("open", path, errno));
  struct stat st {};
  // Holds the outcome so that every branch reaches the one close below; it stays a success unless
  // a check fails.
  base::Status result;
  // The checks and the mode change go through the descriptor, so they all concern the same folder
  // even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) {
    result = base::fail(sysError("stat", path, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    result = base::failMsg("temporary folder " + path + " is not a directory");
  } else if (st.st_uid != uid) {
    result = base::failMsg("temporary folder " + path + " belongs to another user");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // Reached only when the mode differed from 0700 and could not be set. A folder with 0755, or
    // with 01700 because the mask includes the sticky bit, is otherwise corrected without an
    // error.
    result = base::fail(sysError("chmod", path, errno));
  }
  ::close(fd);
  if (!result) return base::fail(result.error());
  return path;
}

}  // namespace tavix::platform
