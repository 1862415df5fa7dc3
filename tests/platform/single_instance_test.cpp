#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

class MemorySink final : public base::LogSink {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu);
    all += line;
    all += '\n';
  }
  std::string text() {
    std::lock_guard lock(mu);
    return all;
  }
  std::mutex mu;
  std::string all;
};

TEST(SingleInstance, SecondClaimActivatesTheFirstAndGetsNoLock) {
  TempDir dir;
  auto sink = std::make_shared<MemorySink>();
  base::Logger logger(sink);
  auto first = claimInstance(dir.path(), "TavixRemoteLogin", logger);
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
  auto second = claimInstance(dir.path(), "TavixRemoteLogin", logger);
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
  auto other = claimInstance(dir.path(), "TavixRemoteLogin-b", logger);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/TavixRemoteLogin-b.sock"));

  // Once the first ends, the name is free again and its socket is gone.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/TavixRemoteLogin.sock"));
  auto again = claimInstance(dir.path(), "TavixRemoteLogin", logger);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, AStaleSocketOfACrashedRunIsReplaced) {
  TempDir dir;
  base::Logger logger(std::make_shared<MemorySink>());
  { std::ofstream(dir.path() + "/TavixRemoteLogin.sock") << "left over"; }
  auto claimed = claimInstance(dir.path(), "TavixRemoteLogin", logger);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_TRUE(*claimed);
  EXPECT_TRUE(std::filesystem::is_socket(dir.path() + "/TavixRemoteLogin.sock"));
}

}  // namespace
}  // namespace tavix::platform
