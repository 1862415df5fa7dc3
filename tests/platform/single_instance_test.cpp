#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience = 30s;

class MemorySink final : public base::LogSink {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu);
    all += line;
    all += '\n';
    cv.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mu);
    return all;
  }
  bool waitFor(const std::string& part) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return all.find(part) != std::string::npos; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string all;
};

TEST(SingleInstance, SecondClaimActivatesTheFirstAndGetsNoLock) {
  TempDir dir;
  auto sink = std::make_shared<MemorySink>();
  base::Logger logger(sink);
  auto first = claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);

  std::mutex mu;
  std::condition_variable cv;
  int activations = 0;
  (*first)->startMonitor([&] {
    std::lock_guard lock(mu);
    ++activations;
    cv.notify_all();
  });

  // The claim returns only after the running instance answered.
  auto second = claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(activations, 1);
  }
  const std::string log = sink->text();
  EXPECT_NE(log.find("instance lock already held pid="), std::string::npos) << log;
  EXPECT_NE(log.find("activation event received pid="), std::string::npos) << log;
  EXPECT_NE(log.find("activation event signaled by pid="), std::string::npos) << log;

  // Another name is another instance.
  auto other = claimInstance(dir.path(), "TavixRemoteLogin-b", logger, kPatience);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/TavixRemoteLogin-b.sock"));

  // Once the first ends, the name is free again and its socket is gone.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/TavixRemoteLogin.sock"));
  auto again = claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, AStaleSocketOfACrashedRunIsReplaced) {
  TempDir dir;
  base::Logger logger(std::make_shared<MemorySink>());
  { std::ofstream(dir.path() + "/TavixRemoteLogin.sock") << "left over"; }
  auto claimed = claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_TRUE(*claimed);
  EXPECT_TRUE(std::filesystem::is_socket(dir.path() + "/TavixRemoteLogin.sock"));
}

// A start right after the user quit finds the old instance still holding
// the lock while it shuts down: it waits for it and starts, instead of
// asking a window that is gone and ending without one.
TEST(SingleInstance, AClaimWaitsForAnInstanceOnItsWayOut) {
  TempDir dir;
  auto sink = std::make_shared<MemorySink>();
  base::Logger logger(sink);
  auto first = claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience);
  ASSERT_TRUE(first && *first);
  (*first)->startMonitor([] {});
  (*first)->stopAnswering();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/TavixRemoteLogin.sock"));

  auto second =
      std::async(std::launch::async, [&] { return claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience); });
  ASSERT_TRUE(sink->waitFor("running instance not answering"));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  first->reset();
  auto claimed = second.get();
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_TRUE(*claimed);
  EXPECT_TRUE(std::filesystem::is_socket(dir.path() + "/TavixRemoteLogin.sock"));
  EXPECT_NE(sink->text().find("previous instance ended; starting pid="), std::string::npos) << sink->text();
}

// One that holds on and never answers is given up on after the patience,
// as before: the new start ends.
TEST(SingleInstance, AClaimGivesUpOnAnInstanceThatNeverAnswers) {
  TempDir dir;
  auto sink = std::make_shared<MemorySink>();
  base::Logger logger(sink);
  auto first = claimInstance(dir.path(), "TavixRemoteLogin", logger, kPatience);
  ASSERT_TRUE(first && *first);  // bound, but no monitor answers
  auto second = claimInstance(dir.path(), "TavixRemoteLogin", logger, 300ms);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_NE(sink->text().find("signal activation event failed: the running instance did not answer"), std::string::npos)
      << sink->text();
}

}  // namespace
}  // namespace tavix::platform
