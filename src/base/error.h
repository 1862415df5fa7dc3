// Errors as values.
//
// An Error carries a message and the set of fixed error kinds it stands for.
// Wrapping keeps the kinds (and an optional typed payload), so a caller can
// test for a fixed kind through any number of wrappers, the way Go's `%w`
// works. One error may carry two fixed kinds.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::base {

// A fixed error value. Identity is the object's address; define each one once
// as `inline constexpr ErrorKind kErrSomething{"text"};`.
struct ErrorKind {
  std::string_view text;
};

// Typed extra data an error may carry (certificate details, API status...).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // A plain error with no fixed kind.
  static Error msg(std::string text);
  // The fixed error itself: its text is the kind's text.
  static Error of(const ErrorKind& kind);
  // "kind text: detail".
  static Error of(const ErrorKind& kind, std::string_view detail);
  // prefix + inner message; keeps inner's kinds and payload. The prefix holds
  // its own separator ("listen on launcher address: ").
  static Error wrap(std::string_view prefix, const Error& inner);

  // Adds a fixed kind without changing the text.
  Error& also(const ErrorKind& kind);
  Error& withPayload(std::shared_ptr<const ErrorPayload> payload);

  const std::string& message() const { return message_; }
  bool is(const ErrorKind& kind) const;
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(payload_.get());
  }

 private:
  std::string message_;
  std::vector<const ErrorKind*> kinds_;
  std::shared_ptr<const ErrorPayload> payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const ErrorKind& k) { return std::unexpected<Error>(Error::of(k)); }
inline std::unexpected<Error> failMsg(std::string text) { return std::unexpected<Error>(Error::msg(std::move(text))); }
// A failure of the given kind whose text is `text` alone, without the kind's
// own text in front: what a caller shows the user as it is.
inline std::unexpected<Error> failAs(const ErrorKind& kind, std::string text) {
  return std::unexpected<Error>(Error::msg(std::move(text)).also(kind));
}
// The cause with one more kind; its text, kinds and payload stay.
inline std::unexpected<Error> failAs(const ErrorKind& kind, const Error& cause) {
  Error e = cause;
  e.also(kind);
  return std::unexpected<Error>(std::move(e));
}

}  // namespace tavix::base
