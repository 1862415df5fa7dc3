// The rules of the SSH file API that need no connection: its request
// bodies, paths, mode texts, owners, and the header that names a download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix::gateway {

inline constexpr base::ErrorKind kErrChmodMode{"远程权限必须是八进制，例如 755"};
inline constexpr base::ErrorKind kErrModeDigits{"远程权限必须是 3 或 4 位八进制，例如 755"};
inline constexpr base::ErrorKind kErrModeNotOctal{"远程权限只能包含 0 至 7 的八进制数字"};
inline constexpr base::ErrorKind kErrOwnerNegative{"UID 和 GID 不能为负数"};
inline constexpr base::ErrorKind kErrOwnerRange{"UID 和 GID 超出有效范围"};

// The body of mkdir, rename, delete, chmod and chown; every key optional.
struct SSHFileRequest {
  std::string path;
  std::string name;
  std::string newPath;
  std::string mode;
  int64_t uid = 0;
  int64_t gid = 0;
  bool directory = false;
};

// The body of permissions.
struct SSHPermissionsRequest {
  std::string path;
  std::string mode;
  int64_t uid = 0;
  int64_t gid = 0;
  bool recursive = false;
};

// A path from the page as the replies name it: trimmed; empty gives ".";
// otherwise cleaned by POSIX rules.
std::string defaultSFTPPath(std::string_view path);

// The mode text of chmod: trimmed, a leading "0o" dropped, then an octal
// number no greater than 07777; kErrChmodMode otherwise.
base::Result<uint32_t> parseChmodMode(std::string_view text);

// The mode text of permissions: trimmed, a leading "0o" or "0O" dropped,
// then exactly 3 or 4 octal digits. Four digits name set-user-id,
// set-group-id and sticky; three leave each item's own.
struct SSHFileMode {
  uint32_t bits = 0;
  bool namesSpecialBits = false;
};
base::Result<SSHFileMode> parseSSHFileMode(std::string_view text);

// SFTP version 3 carries owners as unsigned 32-bit numbers.
base::Status validateSFTPOwner(int64_t uid, int64_t gid);

// The Content-Disposition value that offers `fileName` for saving: a plain
// token when the name is one, a quoted string when it is printable ASCII,
// else the UTF-8 extended parameter (RFC 2231/5987), so no byte of a remote
// name (a line break least of all) reaches the header raw.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace tavix::gateway

namespace tavix::base {

template <>
struct JsonSchema<gateway::SSHFileRequest> {
  using R = gateway::SSHFileRequest;
  static constexpr auto fields = std::make_tuple(
      field("path", &R::path), field("name", &R::name), field("new_path", &R::newPath), field("mode", &R::mode),
      field("uid", &R::uid), field("gid", &R::gid), field("directory", &R::directory));
};

template <>
struct JsonSchema<gateway::SSHPermissionsRequest> {
  using R = gateway::SSHPermissionsRequest;
  static constexpr auto fields =
      std::make_tuple(field("path", &R::path), field("mode", &R::mode), field("uid", &R::uid), field("gid", &R::gid),
                      field("recursive", &R::recursive));
};

}  // namespace tavix::base
