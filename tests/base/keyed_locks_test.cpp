// The per-key lock map: one lock per key for as long as anyone holds it,
// keys apart from one another, and a fresh lock once a key is let go.
#include "base/keyed_locks.h"

#include <gtest/gtest.h>

namespace tavix::base {
namespace {

TEST(KeyedLocks, OneLockPerKeyForAsLongAsItIsHeld) {
  KeyedLocks locks;
  EXPECT_FALSE(locks.busy("a"));
  AsyncLockGuard held;
  {
    auto a = locks.lockOf("a");
    ASSERT_TRUE(a->tryLock());
    // Only the guard keeps the lock now.
    held = AsyncLockGuard(std::move(a));
  }
  EXPECT_TRUE(locks.busy("a"));
  EXPECT_FALSE(locks.lockOf("a")->tryLock());

  auto b = locks.lockOf("b");
  EXPECT_FALSE(locks.busy("b"));
  ASSERT_TRUE(b->tryLock());
  b->unlock();

  held.release();
  EXPECT_FALSE(locks.busy("a"));
  auto again = locks.lockOf("a");
  EXPECT_TRUE(again->tryLock());
  again->unlock();
}

}  // namespace
}  // namespace tavix::base
