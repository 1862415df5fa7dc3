/*
 * Builds an error from an errno, with its text, its number as payload and, for three codes, a kind
 * to branch on.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace tavix::platform {

base::Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  text.append(": ").append(::strerror_r(err, buf, sizeof buf));
  base::Error e = base::Error::msg(std::move(text));
  e.withPayload(std::make_shared<ErrnoPayload>(err));
  if (err == ENOENT) e.also(kErrFileNotFound);
  if (err == EEXIST) e.also(kErrFileExists);
  // On Linux EAGAIN has the same value, so it gets this kind too.
  if (err == EWOULDBLOCK) e.also(kErrLockHeld);
  return e;
}

int errnoOf(const base::Error& e) {
  const auto* p = e.as<ErrnoPayload>();
  // Zero is no valid errno, so it can stand for "none carried".
  return p != nullptr ? p->code : 0;
}

}  // namespace tavix::platform
