// Errors of system calls, printed the way Go's *PathError is ("open /x: No
// such file or directory"), with the errno kept so callers can tell a missing
// file from other failures. This is the one place an errno becomes an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::platform {

// Kinds attached to system errors so callers can branch without parsing text.
inline constexpr base::ErrorKind kErrFileNotFound{"file does not exist"};  // ENOENT
inline constexpr base::ErrorKind kErrFileExists{"file already exists"};    // EEXIST
inline constexpr base::ErrorKind kErrLockHeld{"lock is held elsewhere"};   // EWOULDBLOCK

struct ErrnoPayload final : base::ErrorPayload {
  explicit ErrnoPayload(int e) : code(e) {}
  int code;
};

// "<op> <path>: <strerror(err)>" (no path part when path is empty).
base::Error sysError(std::string_view op, std::string_view path, int err);
// The errno an error carries, or 0.
int errnoOf(const base::Error& e);

}  // namespace tavix::platform
