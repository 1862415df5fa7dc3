// The PIN lock: decides whether a request comes from an unlocked page. It
// holds the one session token of this process, the time of the last user
// activity and the failed-attempt count with its lockout. The PIN itself
// lives only as a hash record in the state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/launcher/unlock_check.h"
#include "model/records.h"

namespace tavix::store {
class Store;
}

namespace tavix::gateway {

inline constexpr const char* kSessionCookieName = "tavix_launcher_session";
inline constexpr int kSessionCookieMaxAge = 43200;

inline constexpr base::ErrorKind kErrPinLockout{"too many PIN attempts; try again later"};
inline constexpr base::ErrorKind kErrIncorrectPin{"incorrect PIN"};
inline constexpr base::ErrorKind kErrPinNotConfigured{"PIN is not configured"};

// How long a lockout lasts after the n-th consecutive failure (zero below 5).
std::chrono::seconds lockoutFor(int failedAttempts);

class AuthManager final : public UnlockCheck {
 public:
  // Draws the session token; fails when the random source does.
  static base::Result<std::unique_ptr<AuthManager>> create(store::Store* store,
                                                           std::shared_ptr<base::RandomSource> random,
                                                           std::shared_ptr<const base::Clock> clock);
  ~AuthManager() override;

  boost::asio::awaitable<base::Status> setupPin(std::string pin, std::string confirmation);
  boost::asio::awaitable<base::Status> changePin(std::string current, std::string next, std::string confirmation);
  boost::asio::awaitable<base::Status> unlock(std::string pin);
  void lock();
  void touch();
  bool unlocked(std::string_view cookie, const model::Preferences& prefs);
  // The value among every session cookie the page sent that unlocks, if
  // any. A page anywhere under the parent name can plant cookies of the
  // same name that the browser sends first, so none is taken for "the"
  // cookie; whatever is bound to the page's session is bound to this value.
  std::optional<std::string> unlockingCookie(const std::vector<std::string>& cookies, const model::Preferences& prefs);
  // The same with the stored preferences.
  std::optional<std::string> unlockingCookie(const std::vector<std::string>& cookies) override;
  std::string cookieValue() const;
  // Whether the launcher is unlocked at all, whoever asks; as unlocked(), an
  // idle time past the limit locks it. For origins that cannot see the
  // session cookie (the per-session hosts).
  bool isUnlocked(const model::Preferences& prefs);

 private:
  AuthManager(store::Store* store, std::shared_ptr<base::RandomSource> random, std::shared_ptr<const base::Clock> clock,
              std::string token);

  base::Status unlockBlocking(std::string_view pin);
  bool stillActiveLocked(const model::Preferences& prefs);

  store::Store* store_;
  std::shared_ptr<base::RandomSource> random_;
  std::shared_ptr<const base::Clock> clock_;
  // Argon2id takes 64 MiB and real time per check: at most two run at once,
  // so parallel guesses can neither outrun the schedule nor exhaust memory.
  boost::asio::thread_pool pinPool_{2};

  mutable std::mutex mu_;
  std::string token_;
  base::Time lastUserActivity_;
  int failedAttempts_ = 0;
  base::Time lockedUntil_;
};

// Set-Cookie values of the session cookie: with the token, and the one that
// expires it at once.
std::string sessionCookie(const std::string& token);
std::string expiredSessionCookie();

}  // namespace tavix::gateway
