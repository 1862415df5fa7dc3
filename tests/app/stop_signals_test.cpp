// The handler is installed once per process, and the test command runs each
// suite in a process of its own: so each test here is a suite of its own.
#include "app/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace tavix::app {
namespace {

// A thread like the ones libraries start before main: nothing blocked.
// It runs until `done` is set.
std::thread strayThread(std::promise<void>& started, std::shared_future<void> done) {
  return std::thread([&started, done] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    started.set_value();
    done.wait();
  });
}

TEST(StopSignalsOnAStrayThread, ASignalHandedToAThreadThatBlocksNothingStillReachesTheWaiter) {
  auto stop = StopSignals::install();
  ASSERT_TRUE(stop) << stop.error().message();
  std::promise<void> started;
  std::promise<void> finish;
  std::thread stray = strayThread(started, finish.get_future().share());
  started.get_future().wait();

  // Without the handler, the default action would end this process here.
  ASSERT_EQ(pthread_kill(stray.native_handle(), SIGTERM), 0);
  EXPECT_EQ(stop->wait(), SIGTERM);
  finish.set_value();
  stray.join();
}

TEST(StopSignals, TheWaiterTakesAProcessSignalAndAWakeEndsTheNextWait) {
  auto stop = StopSignals::install();
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_FALSE(StopSignals::install());

  auto waited = std::async(std::launch::async, [&] { return stop->wait(); });
  // The signal stays pending while every thread blocks it, until the
  // waiter takes it.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(waited.get(), SIGINT);

  stop->wake();
  EXPECT_EQ(stop->wait(), 0);
}

}  // namespace
}  // namespace tavix::app
