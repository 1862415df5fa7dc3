// The remote HTTP client's cookie store: RFC 6265 storage and retrieval
// rules, without a public-suffix list (a Domain attribute that is a single
// label other than the host itself is refused). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "linkclient/http_url.h"

namespace tavix::linkclient {

enum class SameSite { Unset, Lax, Strict, None };

// One Set-Cookie line as parsed (RFC 6265 section 5.2). Attributes the
// parser does not know are dropped.
struct SetCookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, leading "." removed; empty: none given
  std::string path;    // empty: none given (or not starting with "/")
  std::optional<base::Time> expires;
  std::optional<int64_t> maxAge;  // seconds; <= 0 deletes
  bool secure = false;
  bool httpOnly = false;
  bool partitioned = false;
  SameSite sameSite = SameSite::Unset;

  // The standard Set-Cookie form: name=value, then Path, Expires, Max-Age,
  // HttpOnly, Secure, SameSite and Partitioned as far as present.
  std::string serialize() const;
};

// Parses one Set-Cookie header value; none when it holds no valid name=value
// pair (missing "=", empty name, control bytes).
std::optional<SetCookie> parseSetCookie(std::string_view line);

// RFC 6265 date parsing (section 5.1.1), as used for Expires.
std::optional<base::Time> parseCookieDate(std::string_view text);

class CookieJar {
 public:
  explicit CookieJar(std::shared_ptr<const base::Clock> clock = nullptr);

  // Stores the cookies of a response to `url`.
  void setCookies(const HttpUrl& url, const std::vector<std::string>& setCookieLines);
  void setCookie(const HttpUrl& url, const SetCookie& cookie);

  struct Pair {
    std::string name;
    std::string value;
  };
  // The cookies to send to `url`, longest path first, then oldest first.
  std::vector<Pair> cookiesFor(const HttpUrl& url);
  // "name=value; name2=value2", empty when there are none.
  std::string cookieHeader(const HttpUrl& url);

  size_t size() const;

 private:
  struct Stored {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    base::Time expiry;  // meaningful only when persistent
    bool persistent = false;
    bool hostOnly = true;
    bool secureOnly = false;
    uint64_t created = 0;  // insertion order, stands for the creation time
  };

  base::Time now() const;
  void purgeExpiredLocked(const base::Time& now);

  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Stored> cookies_;
  uint64_t counter_ = 0;
};

}  // namespace tavix::linkclient
