// Tracked tasks: a join ends a waiting task, and tasks left on an
// io_context that is destroyed first end with it, not after it.
#include "http/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace tavix::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> waitADay(std::atomic<bool>& began) {
  began = true;
  asio::steady_timer day(co_await asio::this_coro::executor, 24h);
  co_await day.async_wait(asio::use_awaitable);
}

TEST(BackgroundTasks, AJoinEndsAWaitingTaskAndRefusesNewOnes) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BackgroundTasks tasks(io);
  std::atomic<bool> began = false;
  ASSERT_TRUE(tasks.spawn([&] { return waitADay(began); }));

  // Long before the day is out: the wait is cancelled, not sat out.
  EXPECT_TRUE(tasks.cancelAndJoin(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_FALSE(tasks.spawn([&] { return waitADay(began); }));
  work.reset();
  runner.join();
}

TEST(BackgroundTasks, TasksLeftOnAnIoContextDestroyedFirstEndWithIt) {
  struct Case {
    const char* name;
    bool started;
  };
  for (const Case& c : {Case{"queued, never started", false}, Case{"suspended in a wait", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<asio::io_context> io(std::in_place);
    BackgroundTasks tasks(*io);
    std::atomic<bool> began = false;
    ASSERT_TRUE(tasks.spawn([&] { return waitADay(began); }));
    if (c.started) {
      while (!began) ASSERT_GT(io->poll_one(), 0u);
    }
    EXPECT_EQ(tasks.running(), 1u);
    // The tracker outlives the io_context here, as in the launcher's
    // server: the task's strand must go while the context's services are
    // still there (the address checker reports a strand that goes later).
    io.reset();
    EXPECT_EQ(tasks.running(), 0u);
  }
}

}  // namespace
}  // namespace tavix::http
