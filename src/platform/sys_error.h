// Errors of system calls, printed the way Go's *PathError is ("open /x: No
// such file or directory"), with the errno kept so callers can tell a missing
// file from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::platform {

struct ErrnoPayload final : base::ErrorPayload {
  explicit ErrnoPayload(int e) : code(e) {}
  int code;
};

// "<op> <path>: <strerror(err)>" (no path part when path is empty).
base::Error sysError(std::string_view op, std::string_view path, int err);
// The errno an error carries, or 0.
int errnoOf(const base::Error& e);

}  // namespace tavix::platform
