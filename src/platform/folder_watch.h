// Whether anything in one folder may have changed since the last look, from
// the kernel's change notices (inotify), so that a reader of many small
// files can skip looking at each of them while nothing happened.
//
// A watch that could not be set up (the user's notices are used up, the
// folder is missing) or that lost its folder (removed, moved, or its path now
// names another folder) reports a change on every look: callers then look at
// every file, as they would without it. Not for use by two threads at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavix::platform {

class FolderWatch {
 public:
  explicit FolderWatch(std::string path);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // True when no file in the folder was created, written, renamed, removed
  // or had its attributes changed since the previous call (or since the
  // watch was set up), and the watch still holds.
  bool quiet();

 private:
  bool drained();
  bool sameFolder() const;

  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool lost_ = true;
};

}  // namespace tavix::platform
