// The PIN lock: the one session token of this process.
#pragma once

#include <string>

#include "base/error.h"
#include "base/random.h"

namespace tavix::gateway {

inline constexpr const char* kSessionCookieName = "tavix_launcher_session";
inline constexpr int kSessionCookieMaxAge = 43200;

class authManager {
 public:
  // Draws the session token; fails when the random source does.
  static base::Result<authManager> create(base::RandomSource& random);
  const std::string& token() const { return token_; }

 private:
  std::string token_;
};

// Set-Cookie values of the session cookie: with the token, and the one that
// expires it at once.
std::string sessionCookie(const std::string& token);
std::string expiredSessionCookie();

}  // namespace tavix::gateway
