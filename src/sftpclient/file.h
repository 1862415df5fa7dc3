// The form in which every remote file reaches the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sftpclient/wire.h"

namespace tavix::sftpclient {

struct File {
  std::string name;
  std::string path;
  int64_t size = 0;
  std::string mode;
  // The nine permission bits.
  uint32_t permissions = 0;
  // The twelve low bits (with set-user-id, set-group-id and sticky): a
  // permission dialog starts from them, so applying it keeps those bits.
  uint32_t modeBits = 0;
  bool isDir = false;
  std::string modifiedAt;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Never filled: version 3 carries numbers only.
  std::string owner;
  std::string group;
};

// A named entry with its attributes, as the server described it.
struct FileInfo {
  std::string name;
  Attrs attrs;
};

// The mode as text: type and special-bit letters ("d" directory, "L" link,
// "D" device, "p" pipe, "S" socket, "u" set-user-id, "g" set-group-id, "c"
// character device, "t" sticky) or a single "-", then rwx for owner, group
// and others. 0100644 gives "-rw-r--r--", 041777 "dtrwxrwxrwx".
std::string modeString(uint32_t mode);

// The record for an entry of `directory`: its path is the directory joined
// with the name, or the name alone when the directory is "." or empty.
File fileFromInfo(std::string_view directory, const FileInfo& info);

}  // namespace tavix::sftpclient

namespace tavix::base {

template <>
struct JsonSchema<sftpclient::File> {
  using R = sftpclient::File;
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("path", &R::path), field("size", &R::size),
                      field("mode", &R::mode), field("permissions", &R::permissions), field("mode_bits", &R::modeBits),
                      field("is_dir", &R::isDir), field("modified_at", &R::modifiedAt), field("uid", &R::uid),
                      field("gid", &R::gid), omitEmpty("owner", &R::owner), omitEmpty("group", &R::group));
};

}  // namespace tavix::base
