/*
 * Builds error values by copying and extending them, so wrapping leaves the inner error unchanged;
 * kinds are kept as pointers and must outlive the errors that name them.
 */
#include "base/error.h"

#include <algorithm>

namespace tavix::base {

Error Error::msg(std::string text) {
  Error e;
  e.message_ = std::move(text);
  return e;
}

Error Error::of(const ErrorKind& kind) {
  Error e;
  e.message_ = std::string(kind.text);
  e.kinds_.push_back(&kind);
  return e;
}

Error Error::of(const ErrorKind& kind, std::string_view detail) {
  Error e = of(kind);
  e.message_.append(": ").append(detail);
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& inner) {
  Error e = inner;
  e.message_.insert(0, prefix);
  return e;
}

Error& Error::also(const ErrorKind& kind) {
  // Adding the same kind twice keeps one entry.
  if (!is(kind)) kinds_.push_back(&kind);
  return *this;
}

Error& Error::withPayload(std::shared_ptr<const ErrorPayload> payload) {
  payload_ = std::move(payload);
  return *this;
}

// Compares addresses, so two kinds with equal text stay different.
bool Error::is(const ErrorKind& kind) const {
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

}  // namespace tavix::base
