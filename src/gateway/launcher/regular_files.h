// Walks of the launcher's own folders for the maintenance pass: every
// regular file below a folder, without following a link into or out of it.
// Links, pipes, sockets, devices and folders are never reported, so a
// cleanup can only ever remove plain files that sit inside the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/time.h"

namespace tavix::gateway {

struct RegularFile {
  std::string path;
  int64_t size = 0;
  base::Time modTime;
};

// Calls onFile for each regular file below root until it answers false.
// Folders that cannot be opened or read are skipped, a missing root is an
// empty tree. Answers false when onFile stopped the walk.
bool walkRegularFiles(const std::string& root, const std::function<bool(const RegularFile&)>& onFile);

// The path with repeated and trailing separators and "." segments dropped,
// so that one file reached from two roots compares equal.
std::string cleanPath(const std::string& path);

}  // namespace tavix::gateway
