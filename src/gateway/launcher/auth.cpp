/*
 * Checks PINs and session cookies against one lock that all pages of the process share. The
 * launcher counts as unlocked while lastUserActivity_ is set and younger than the idle limit; a
 * right PIN sets that time, and lock() or a check made too late clears it. PIN hashing runs on
 * pinPool_, while mu_ guards the activity time, the failure count and the lockout and is held only
 * for short steps. stillActiveLocked expects its caller to hold mu_ already.
 */
#include "gateway/launcher/auth.h"

#include <openssl/crypto.h>

#include "base/secure_equal.h"
#include "http/offload.h"
#include "security/pin.h"
#include "store/store.h"

namespace tavix::gateway {
namespace {

// Wipes a text that held a PIN once it is no longer needed.
struct Wiped {
  std::string& text;
  // A plain memset just before the memory is released may be optimised away; OPENSSL_cleanse is
  // not.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::chrono::seconds lockoutFor(int n) {
  // n = 5 gives 30 s, 6 gives 60 s, and from 10 on it stays at 30 * 32 = 960 s, as the shift is
  // capped at 5.
  if (n < 5) return std::chrono::seconds(0);
  return std::chrono::seconds(30) * (1 << std::min(n - 5, 5));
}

AuthManager::AuthManager(store::Store* store, std::shared_ptr<base::RandomSource> random,
                         std::shared_ptr<const base::Clock> clock, std::string token)
    : store_(store), random_(std::move(random)), clock_(std::move(clock)), token_(std::move(token)) {}

// Waits for checks still running: they use mu_ and the counters, which are declared after pinPool_
// and would otherwise be destroyed before it.
AuthManager::~AuthManager() { pinPool_.join(); }

base::Result<std::unique_ptr<AuthManager>> AuthManager::create(store::Store* store,
                                                               std::shared_ptr<base::RandomSource> random,
                                                               std::shared_ptr<const base::Clock> clock) {
  auto token = base::randomToken(*random, 32);
  if (!token) return base::fail(token.error());
  return std::unique_ptr<AuthManager>(new AuthManager(store, std::move(random), std::move(clock), std::move(*token)));
}

base::Status AuthManager::unlockBlocking(std::string_view pin) {
  const model::State state = store_->snapshot();
  if (!state.pinConfigured()) return base::fail(kErrPinNotConfigured);
  {
    // Checked after waiting for a verification slot, so queued guesses see a
    // lockout that an earlier one has just started.
    std::lock_guard lock(mu_);
    if (clock_->now() < lockedUntil_) return base::fail(kErrPinLockout);
  }
  // Verification is slow, so it runs without mu_; cookie checks would otherwise wait for it.
  const bool ok = security::VerifyPin(pin, state.pin);
  std::lock_guard lock(mu_);
  if (ok) {
    failedAttempts_ = 0;
    lockedUntil_ = base::Time();
    lastUserActivity_ = clock_->now();
    return {};
  }
  ++failedAttempts_;
  // The count outlives a lockout, so the next wrong PIN brings a longer one: the fifth failure
  // locks for 30 s, the sixth for 60 s.
  if (failedAttempts_ >= 5) lockedUntil_ = clock_->now().add(lockoutFor(failedAttempts_));
  return base::fail(kErrIncorrectPin);
}

boost::asio::awaitable<base::Status> AuthManager::unlock(std::string pin) {
  Wiped wipe{pin};
  {
    std::lock_guard lock(mu_);
    // Refuses at once without taking a pool thread; unlockBlocking checks again when its turn
    // comes.
    if (clock_->now() < lockedUntil_) co_return base::fail(kErrPinLockout);
  }
  co_return co_await http::offload(pinPool_, [&] { return unlockBlocking(pin); });
}

boost::asio::awaitable<base::Status> AuthManager::setupPin(std::string pin, std::string confirmation) {
  Wiped wipePin{pin}, wipeConfirmation{confirmation};
  if (pin != confirmation) co_return base::failMsg("PIN confirmation does not match");
  auto st = co_await http::offload(pinPool_, [&]() -> base::Status {
    auto record = security::NewPinRecord(pin, *random_, *clock_);
    if (!record) return base::fail(record.error());
    return store_->setPin(*record);
  });
  if (!st) co_return st;
  // Setting the activity time is what unlocks the launcher, so no separate unlock() follows a
  // set-up.
  touch();
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> AuthManager::changePin(std::string current, std::string next,
                                                            std::string confirmation) {
  Wiped wipeNext{next}, wipeConfirmation{confirmation};
  // The current PIN goes through unlock(), so a wrong one counts towards the same lockout.
  if (auto st = co_await unlock(std::move(current)); !st) co_return st;
  if (next != confirmation) co_return base::failMsg("new PIN confirmation does not match");
  auto st = co_await http::offload(pinPool_, [&]() -> base::Status {
    auto record = security::NewPinRecord(next, *random_, *clock_);
    if (!record) return base::fail(record.error());
    return store_->changePin(*record);
  });
  if (!st) co_return st;
  touch();
  co_return base::Status{};
}

void AuthManager::lock() {
  std::lock_guard lock(mu_);
  lastUserActivity_ = base::Time();
}

void AuthManager::touch() {
  std::lock_guard lock(mu_);
  lastUserActivity_ = clock_->now();
}

bool AuthManager::stillActiveLocked(const model::Preferences& prefs) {
  if (lastUserActivity_.isZero()) return false;
  const int64_t minutes = prefs.autoLockMinutes > 0 ? prefs.autoLockMinutes : 15;
  // Strictly less: with the default of 15 minutes a check at 14:59 passes, while one at 15:00
  // clears the time and so locks the launcher.
  if (clock_->now().since(lastUserActivity_) < std::chrono::minutes(minutes)) return true;
  lastUserActivity_ = base::Time();
  return false;
}

bool AuthManager::unlocked(std::string_view cookie, const model::Preferences& prefs) {
  std::lock_guard lock(mu_);
  if (lastUserActivity_.isZero() || cookie.empty()) return false;
  if (!base::secureEqual(cookie, token_)) return false;
  // The check does not renew the activity time; that takes touch() or a right PIN.
  return stillActiveLocked(prefs);
}

std::optional<std::string> AuthManager::unlockingCookie(const std::vector<std::string>& cookies) {
  // Every locked request asks: the shared state, not a copy of every server.
  return unlockingCookie(cookies, store_->current()->preferences);
}

std::optional<std::string> AuthManager::unlockingCookie(const std::vector<std::string>& cookies,
                                                        const model::Preferences& prefs) {
  for (const auto& cookie : cookies)
    if (unlocked(cookie, prefs)) return cookie;
  return std::nullopt;
}

bool AuthManager::isUnlocked(const model::Preferences& prefs) {
  std::lock_guard lock(mu_);
  return stillActiveLocked(prefs);
}

std::string AuthManager::cookieValue() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string sessionCookie(const std::string& token) {
  return std::string(kSessionCookieName) + "=" + token + "; Path=/; Max-Age=" + std::to_string(kSessionCookieMaxAge) +
         "; HttpOnly; SameSite=Strict";
}

std::string expiredSessionCookie() {
  // Name and Path have to match those in sessionCookie, or the browser would keep the old cookie
  // beside this one.
  return std::string(kSessionCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

}  // namespace tavix::gateway
