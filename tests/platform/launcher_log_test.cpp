/*
 * The launcher log is tested here from rotation through start-up to choice of folder. Rotation
 * works on sizes and numbered suffixes alone, so it is driven with plain files. The start-up test
 * opens a real log below an environment made for the test, writes to it from several threads
 * through one logger, closes it and then reads the file back line by line. The folder test only
 * computes a path and opens no log.
 */
#include "platform/launcher_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeSized(const std::string& path, size_t size, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

TEST(LauncherLog, RotatesFromTheLimitOnAndShiftsGenerations) {
  struct Case {
    const char* name;
    size_t size;
    bool rotated;
  };
  // The limit itself already rotates: a file of kLauncherLogRotateBytes - 1 bytes stays, and one
  // more byte moves it.
  const Case cases[] = {{"one byte short", kLauncherLogRotateBytes - 1, false},
                        {"exactly the limit", kLauncherLogRotateBytes, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string log = dir.path() + "/launcher.log";
    // Sizes and fill characters differ, so the checks can tell which file ended up under which
    // suffix: the one byte "1" must move from .1 to .2.
    writeSized(log, c.size, 'L');
    writeSized(log + ".1", 1, '1');
    writeSized(log + ".3", 3, '3');  // generation 2 is missing
    rotateLauncherLog(log);
    if (!c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(log), c.size) << c.name;
      EXPECT_EQ(slurp(log + ".1"), "1") << c.name;
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(log)) << c.name;
    EXPECT_EQ(std::filesystem::file_size(log + ".1"), c.size) << c.name;
    EXPECT_EQ(slurp(log + ".2"), "1") << c.name;
    // The old oldest generation is gone; the missing second one stopped nothing.
    EXPECT_FALSE(std::filesystem::exists(log + ".3")) << c.name;
  }
}

TEST(LauncherLog, StartsInTheInstanceFolderWithPrivateModesAndWholeLines) {
  TempDir dir;
  MapEnvironment env({{"HOME", dir.path()}, {"XDG_DATA_HOME", dir.path() + "/data"}});
  auto file = startLauncherLog(env, "TavixRemoteLogin-b");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), dir.path() + "/data/TavixRemoteLogin-b/logs/launcher.log");
  struct stat st {};
  ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/data/TavixRemoteLogin-b/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  base::Logger logger(file);
  std::vector<std::thread> writers;
  // Four writers with 200 lines each give the 800 lines counted at the end. A torn or merged line
  // would break the count or the checks on its prefix and tail.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.logf("writer %d line %d %s", t, i, std::string(300, 'x').c_str());
    });
  for (auto& w : writers) w.join();
  file->close();
  // The logger still holds the closed file, so this call must return normally and add nothing; an
  // 801st line would show in the count.
  logger.logf("after close");

  std::ifstream in(file->path());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // "2026/12/16 22:30:52.002073 [launcher] writer 1 line 5 xxx..."
    ASSERT_GE(line.size(), 27u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line.substr(26, 18), " [launcher] writer") << line;
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, 'x'));
  }
  EXPECT_EQ(lines, 800);
}

TEST(LauncherLog, FallsBackToThePerUserTemporaryFolder) {
  TempDir dir;
  // With neither HOME nor XDG_DATA_HOME set there is no local data folder, which forces the
  // fallback. The user id in the expected name keeps users who share one temporary folder apart.
  MapEnvironment env({{"TMPDIR", dir.path()}});
  const std::string expected =
      dir.path() + "/TavixRemoteLogin-" + std::to_string(::geteuid()) + "/TavixRemoteLogin/logs";
  EXPECT_EQ(launcherLogDirectory(env, "TavixRemoteLogin"), expected);
}

}  // namespace
}  // namespace tavix::platform
