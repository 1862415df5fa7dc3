#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavix::platform {

namespace {

// Every way a file in the folder can come to hold other bytes or go away,
// and the folder itself going away.
constexpr uint32_t kNoticed = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

FolderWatch::FolderWatch(std::string path) : path_(std::move(path)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // The folder's identity is taken after the watch is set: a folder swapped
  // in between fails the first comparison instead of going unnoticed.
  if (::inotify_add_watch(fd_, path_.c_str(), kNoticed) < 0) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  lost_ = false;
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::sameFolder() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_;
}

// Reads every notice queued so far; true when there was none. A notice that
// the folder itself went (or that the queue overflowed) counts like any
// other; the folder's own end also ends the watch.
bool FolderWatch::drained() {
  alignas(struct inotify_event) char buf[4096];
  bool none = true;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return none;
    if (n <= 0) {
      lost_ = true;
      return false;
    }
    none = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) lost_ = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

bool FolderWatch::quiet() {
  if (lost_) return false;
  const bool none = drained();
  if (lost_) return false;
  // A moved parent leaves the watch on a folder the path no longer names.
  if (!sameFolder()) {
    lost_ = true;
    return false;
  }
  return none;
}

}  // namespace tavix::platform
