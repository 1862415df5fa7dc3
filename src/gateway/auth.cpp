/*
 * Draws the session token, failing if the random source does, and builds the two cookie values.
 * Both share name and Path, so a browser replaces the token's cookie with the expiring one.
 */
#include "gateway/auth.h"

namespace tavix::gateway {

base::Result<authManager> authManager::create(base::RandomSource& random) {
  auto token = base::randomToken(random, 32);
  if (!token) return base::fail(token.error());
  authManager m;
  m.token_ = std::move(*token);
  return m;
}

std::string sessionCookie(const std::string& token) {
  return std::string(kSessionCookieName) + "=" + token + "; Path=/; Max-Age=" + std::to_string(kSessionCookieMaxAge) +
         "; HttpOnly; SameSite=Strict";
}

std::string expiredSessionCookie() {
  return std::string(kSessionCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

}  // namespace tavix::gateway
