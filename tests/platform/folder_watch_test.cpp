#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

// The user's change notices are shared by every process of the user; with
// none left a watch cannot begin (and says so by never being quiet).
bool noticesLeft() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Each change to a file of the folder ends the quiet once; a change to the
// folder itself ends the watch, so no later look is quiet either.
TEST(FolderWatch, EveryChangeOfAFileOrTheFolderIsNoticed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& parent, const std::string& folder)> change;
    bool watchEnds;
  };
  const std::vector<Case> cases = {
      {"bytes written in place",
       [](const std::string&, const std::string& f) {
         std::ofstream(f + "/a", std::ios::binary | std::ios::in | std::ios::out) << "X";
       },
       false},
      {"mode changed", [](const std::string&, const std::string& f) { ::chmod((f + "/a").c_str(), 0400); }, false},
      {"file created", [](const std::string&, const std::string& f) { testing::writeAll(f + "/b", "b"); }, false},
      {"file renamed over",
       [](const std::string&, const std::string& f) {
         testing::writeAll(f + "/b", "b");
         std::filesystem::rename(f + "/b", f + "/a");
       },
       false},
      {"file removed", [](const std::string&, const std::string& f) { std::filesystem::remove(f + "/a"); }, false},
      {"folder removed and made again",
       [](const std::string&, const std::string& f) {
         std::filesystem::remove_all(f);
         std::filesystem::create_directory(f);
       },
       true},
      {"parent moved, another folder in its place",
       [](const std::string& p, const std::string& f) {
         std::filesystem::rename(p, p + ".old");
         std::filesystem::create_directories(f);
       },
       true},
  };
  if (!noticesLeft()) GTEST_SKIP() << "no inotify instance left for this user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string parent = tmp.sub("data"), folder = parent + "/credentials";
    std::filesystem::create_directories(folder);
    testing::writeAll(folder + "/a", "a");
    FolderWatch watch(folder);
    ASSERT_TRUE(watch.quiet()) << "nothing changed since the watch began";
    ASSERT_TRUE(watch.quiet());
    c.change(parent, folder);
    EXPECT_FALSE(watch.quiet());
    EXPECT_EQ(watch.quiet(), !c.watchEnds) << "the next look after the change";
    std::error_code ec;
    std::filesystem::remove_all(parent + ".old", ec);
  }
}

TEST(FolderWatch, AMissingFolderIsNeverQuiet) {
  TempDir tmp;
  FolderWatch watch(tmp.sub("missing"));
  EXPECT_FALSE(watch.quiet());
  std::filesystem::create_directory(tmp.sub("missing"));
  EXPECT_FALSE(watch.quiet());
}

}  // namespace
}  // namespace tavix::platform
