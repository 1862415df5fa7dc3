/*
 * Lists the plain files of a folder tree through a callback and brings paths into one comparable
 * form. The walk keeps pending folders in a vector and finishes one listing before it opens the
 * next, so it holds a single directory descriptor at a time. Whatever vanishes or cannot be read
 * on the way is passed over.
 */
#include "gateway/launcher/regular_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tavix::gateway {
namespace {

base::Time timeOf(const struct timespec& ts) {
  return base::Time::fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool walkRegularFiles(const std::string& root, const std::function<bool(const RegularFile&)>& onFile) {
  // An explicit stack keeps a deep tree from exhausting the thread's stack.
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    // O_NOFOLLOW: a folder swapped for a link between listing and opening is
    // not entered.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // On success the listing owns fd, and closedir closes it; until then fd still serves the
    // fstatat calls below. On failure it remains ours to close.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    bool go = true;
    while (go) {
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Examines a link itself and not its target, so a link matches neither branch below.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = join(dir, entry->d_name);
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        go = onFile(RegularFile{path, static_cast<int64_t>(st.st_size), timeOf(st.st_mtim)});
      }
    }
    ::closedir(listing);
    if (!go) return false;
  }
  return true;
}

// Works on the text alone and keeps ".." segments: "/a//b/./" becomes "/a/b", "//" becomes "/",
// and an empty path becomes ".".
std::string cleanPath(const std::string& path) {
  std::string out;
  size_t i = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + i, end - i);
    if (!segment.empty() && segment != ".") {
      // The first segment of a relative path gets no separator, so "a/b" does not turn absolute.
      if (!out.empty() || absolute) out += '/';
      out += segment;
    }
    i = end + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

}  // namespace tavix::gateway
