// The coroutine lock: hand-off order, deadlines, permits, and a holder
// released while its context is torn down.
#include "base/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace tavix::base {
namespace {

namespace asio = boost::asio;

using Release = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Takes the lock, notes `name` (and `"-"` when it gave up), then holds the
// lock until `release` has a message.
asio::awaitable<void> taker(std::shared_ptr<AsyncLock> lock, std::string name, base::Deadline deadline,
                            std::string& log, Release& release) {
  auto guard = co_await acquireAsyncLock(lock, deadline);
  if (!guard.held()) {
    log += name + "- ";
    co_return;
  }
  log += name + " ";
  (void)co_await release.async_receive(asio::as_tuple(asio::use_awaitable));
}

TEST(AsyncLock, HandsOverInArrivalOrderAndAWaitEndsAtItsDeadline) {
  asio::io_context io;
  auto lock = std::make_shared<AsyncLock>();
  std::string log;
  Release holdA(io, 1);
  Release holdRest(io, 8);
  for (int i = 0; i < 2; ++i) holdRest.try_send(boost::system::error_code{});
  asio::co_spawn(io, taker(lock, "a", {}, log, holdA), asio::detached);
  asio::co_spawn(io, taker(lock, "b", {}, log, holdRest), asio::detached);
  // Already past: it gives up without queueing.
  asio::co_spawn(io, taker(lock, "late", base::deadlineIn(std::chrono::milliseconds(-1)), log, holdRest),
                 asio::detached);
  asio::co_spawn(io, taker(lock, "c", {}, log, holdRest), asio::detached);
  io.poll();
  EXPECT_EQ(log, "a late- ");
  EXPECT_TRUE(lock->locked());
  EXPECT_FALSE(lock->tryLock());

  holdA.try_send(boost::system::error_code{});
  io.run();
  EXPECT_EQ(log, "a late- b c ");
  EXPECT_FALSE(lock->locked());
}

TEST(AsyncLock, APermitCountLetsThatManyHoldAtOnce) {
  AsyncLock lock(2);
  EXPECT_TRUE(lock.tryLock());
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.tryLock());
  EXPECT_TRUE(lock.locked());
  EXPECT_FALSE(lock.tryLock());
  lock.unlock();
  EXPECT_TRUE(lock.tryLock());
}

// Holds the lock on a wait that begins after the other takers have
// queued, so a context torn down drops the holder's wait first.
asio::awaitable<void> lastToWait(std::shared_ptr<AsyncLock> lock, std::string& log) {
  auto guard = co_await acquireAsyncLock(lock, {});
  log += "holder ";
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  Release never(executor, 1);
  (void)co_await never.async_receive(asio::as_tuple(asio::use_awaitable));
}

// A context destroyed with work pending destroys its coroutine frames
// without resuming them, and a frame holding the lock then releases it to
// waiters whose waits the context has already dropped.
TEST(AsyncLock, AHolderDestroyedWithItsContextLeavesTheWaitersAlone) {
  auto lock = std::make_shared<AsyncLock>();
  std::string log;
  {
    asio::io_context io;
    Release never(io, 1);
    asio::co_spawn(io, lastToWait(lock, log), asio::detached);
    asio::co_spawn(io, taker(lock, "waiter", {}, log, never), asio::detached);
    asio::co_spawn(io, taker(lock, "bounded", base::deadlineIn(std::chrono::hours(1)), log, never), asio::detached);
    io.poll();
    EXPECT_EQ(log, "holder ");
  }
  EXPECT_EQ(log, "holder ");
  // Nothing kept a place in the queue or the lock itself.
  EXPECT_FALSE(lock->locked());
}

}  // namespace
}  // namespace tavix::base
