/*
 * Checks the PIN lock directly on AuthManager, without HTTP. A fixture joins a temporary store, a
 * manual clock and a manager, and each coroutine is run to its end before the result is looked at.
 * Time moves only when a test advances the clock, so lockouts and idle expiry are tested to the
 * exact second without sleeping. The tests cover the lockout schedule, guesses made in parallel,
 * the session cookie, and setting up and changing the PIN.
 */
#include "gateway/launcher/auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/base64.h"
#include "base/secure_equal.h"
#include "gateway/launcher_fixture.h"
#include "security/pin.h"

namespace tavix::gateway {
namespace {

// A PIN record made with small Argon2id parameters, so that tests may
// check many guesses; the lock reads the parameters from the record.
model::PinRecord cheapRecord(std::string_view pin) {
  const std::string salt = "0123456789abcdef";
  // These four parameters must agree with time, memoryKib, threads and keyLength below. The lock
  // derives its key from the record, so a mismatch would make the right PIN look wrong.
  auto key = security::DeriveArgon2id(pin, salt, {1, 64, 1, 32});
  model::PinRecord r;
  r.salt = base::base64RawStdEncode(salt);
  r.hash = base::base64RawStdEncode(*key);
  r.time = 1;
  r.memoryKib = 64;
  r.threads = 1;
  r.keyLength = 32;
  r.createdAt = base::Time::fromUnix(1'800'000'000);
  return r;
}

// Gives the coroutine an io_context of its own and drives it on the calling thread. io.run()
// returns once no work is left, so the future is ready by then, and get() hands back the result or
// rethrows what the coroutine threw.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return fut.get();
}

// Member order matters. The manager holds a raw pointer to the store, so it is declared after the
// store and destroyed before it, and the folder goes last. Store and manager share one clock, so
// advancing it moves both.
struct LockFixture {
  tavix::testing::TempDir dir;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<store::Store> store = testing::openTestStore(dir.sub("data"), clock);
  std::unique_ptr<AuthManager> auth;

  explicit LockFixture(bool withPin = true) {
    if (withPin) {
      EXPECT_TRUE(store->setPin(cheapRecord("246810")));
    }
    auth = std::move(*AuthManager::create(store.get(), std::make_shared<base::SystemRandom>(), clock));
  }
  base::Status unlock(std::string pin) { return run(auth->unlock(std::move(pin))); }
  model::Preferences prefs(int64_t minutes = 15) {
    model::Preferences p = model::DefaultPreferences();
    p.autoLockMinutes = minutes;
    return p;
  }
};

TEST(PinLock, LockoutSchedule) {
  // From the fifth failure the wait is 30 s doubled per further failure: the eighth gives 30 * 2^3
  // = 240. The tenth reaches 30 * 2^5 = 960, and the entry for 25 shows that it grows no further.
  const std::pair<int, int> table[] = {{1, 0},   {4, 0},   {5, 30},   {6, 60},  {7, 120},
                                       {8, 240}, {9, 480}, {10, 960}, {25, 960}};
  for (auto [n, seconds] : table) EXPECT_EQ(lockoutFor(n).count(), seconds) << n;
}

TEST(PinLock, FailuresLockOutAndOnlySuccessResetsTheCount) {
  LockFixture f;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.unlock("000000").error().is(kErrIncorrectPin));
  EXPECT_TRUE(f.unlock("000000").error().is(kErrIncorrectPin));  // fifth: 30 s lockout
  // During the lockout even the right PIN is refused and not counted.
  auto refused = f.unlock("246810");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrPinLockout));
  EXPECT_EQ(refused.error().message(), "too many PIN attempts; try again later");
  // One second before the end the lock still refuses; at exactly 30 s it takes guesses again.
  f.clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(f.unlock("246810").error().is(kErrPinLockout));
  f.clock->advance(std::chrono::seconds(1));
  // The sixth failure locks out for 60 s.
  EXPECT_TRUE(f.unlock("000000").error().is(kErrIncorrectPin));
  f.clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(f.unlock("246810").error().is(kErrPinLockout));
  f.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.unlock("246810"));
  EXPECT_TRUE(f.auth->unlocked(f.auth->cookieValue(), f.prefs()));
  // The count starts again from zero.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.unlock("000000").error().is(kErrIncorrectPin));
  // Had the count gone on from six, the first of these wrong PINs would have started a new lockout
  // and the second would have been refused as such.
  EXPECT_TRUE(f.unlock("246810"));
}

TEST(PinLock, ParallelGuessesStayWithinTheSchedule) {
  LockFixture f;
  boost::asio::io_context io;
  std::vector<std::future<base::Status>> results;
  // The coroutines are queued before a thread calls io.run(), which would otherwise find no work
  // and return at once. The four threads then compete for the 24 guesses.
  for (int i = 0; i < 24; ++i)
    results.push_back(boost::asio::co_spawn(io, f.auth->unlock("999999"), boost::asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  int incorrect = 0, lockedOut = 0;
  for (auto& r : results) {
    auto st = r.get();
    ASSERT_FALSE(st);
    if (st.error().is(kErrIncorrectPin)) ++incorrect;
    if (st.error().is(kErrPinLockout)) ++lockedOut;
  }
  // At most two checks run at once and each re-reads the lockout after its
  // wait, so no more than one check can slip past the fifth failure.
  EXPECT_GE(incorrect, 5);
  EXPECT_LE(incorrect, 6);
  // The clock stands still here, so the lockout cannot run out during the test and the guesses not
  // counted as incorrect must have met it.
  EXPECT_EQ(incorrect + lockedOut, 24);
}

TEST(PinLock, IdleExpiryAndCookies) {
  LockFixture f;
  ASSERT_TRUE(f.unlock("246810"));
  const std::string cookie = f.auth->cookieValue();
  ASSERT_EQ(cookie.size(), 43u);
  std::string wrong = cookie;
  // Swaps the last character for a different one whatever it was, so the length stays right and
  // just one character is wrong.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(f.auth->unlocked(wrong, f.prefs(1)));
  EXPECT_FALSE(f.auth->unlocked("", f.prefs(1)));
  EXPECT_TRUE(f.auth->unlocked(cookie, f.prefs(1)));  // a wrong cookie did not lock

  f.clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(f.auth->unlocked(cookie, f.prefs(1)));  // checking is no activity...
  f.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(f.auth->unlocked(cookie, f.prefs(1)));    // ...so 60 s after the unlock it locks
  // One idle minute is far below 120, so this fails only because the expiry found by the check
  // above was remembered.
  EXPECT_FALSE(f.auth->unlocked(cookie, f.prefs(120)));  // and stays locked

  ASSERT_TRUE(f.unlock("246810"));
  f.clock->advance(std::chrono::minutes(14));
  EXPECT_TRUE(f.auth->unlocked(cookie, f.prefs(0)));  // 0 reads as 15 minutes
  f.clock->advance(std::chrono::minutes(1));
  EXPECT_FALSE(f.auth->unlocked(cookie, f.prefs(0)));

  ASSERT_TRUE(f.unlock("246810"));
  f.auth->lock();
  EXPECT_FALSE(f.auth->unlocked(cookie, f.prefs()));
  ASSERT_TRUE(f.unlock("246810"));
  EXPECT_EQ(f.auth->cookieValue(), cookie);  // the token outlives locks

  // Another process draws another token.
  auto other = AuthManager::create(f.store.get(), std::make_shared<base::SystemRandom>(), f.clock);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->cookieValue(), cookie);
  // Unlocked with the same stored PIN, so that the refusal below comes from the foreign cookie and
  // not from a closed lock.
  run((*other)->unlock("246810"));
  EXPECT_FALSE((*other)->unlocked(cookie, f.prefs()));
}

TEST(PinLock, SetupAndChange) {
  LockFixture f(false);
  auto none = f.unlock("246810");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "PIN is not configured");
  EXPECT_EQ(run(f.auth->setupPin("123456", "123457")).error().message(), "PIN confirmation does not match");
  // Five characters is one short of the minimum. The two entries agree, so the confirmation check
  // cannot be what refuses them.
  EXPECT_EQ(run(f.auth->setupPin("12345", "12345")).error().message(), "PIN must be between 6 and 128 characters");
  ASSERT_TRUE(run(f.auth->setupPin("135790", "135790")));
  // Setting up the PIN also unlocks; no separate unlock was made.
  EXPECT_TRUE(f.auth->unlocked(f.auth->cookieValue(), f.prefs()));
  EXPECT_EQ(run(f.auth->setupPin("135790", "135790")).error().message(), "PIN is already configured");

  EXPECT_EQ(run(f.auth->changePin("000000", "111111", "111111")).error().message(), "incorrect PIN");
  EXPECT_EQ(run(f.auth->changePin("135790", "111111", "111112")).error().message(),
            "new PIN confirmation does not match");
  ASSERT_TRUE(run(f.auth->changePin("135790", "111111", "111111")));
  EXPECT_TRUE(f.unlock("111111"));
  // After the change the old PIN is an ordinary wrong guess.
  EXPECT_TRUE(f.unlock("135790").error().is(kErrIncorrectPin));
}

TEST(PinLock, SecureEqual) {
  EXPECT_TRUE(base::secureEqual("abc", "abc"));
  EXPECT_FALSE(base::secureEqual("abc", "abd"));
  // A shared prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(base::secureEqual("abc", "abcd"));
  EXPECT_FALSE(base::secureEqual("", ""));
}

}  // namespace
}  // namespace tavix::gateway
