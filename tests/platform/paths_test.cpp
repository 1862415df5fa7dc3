/*
 * Path rules are checked here in two groups. The first computes folders and file names from a map
 * that stands in for the process environment, so the real HOME and XDG variables play no part and
 * nothing is created. The second calls userTempDirectory, which does touch the disk: a fixture
 * points TMPDIR at a fresh folder, and the tests put different things where the per-user folder
 * should go before calling it.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

// The two expectations are separate because the folders can fail independently: with only
// XDG_CONFIG_HOME set, the data folder resolves while the local one still needs HOME.
struct FolderCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* dataDir;       // nullptr: error
  const char* localDataDir;  // nullptr: error
};

TEST(Paths, FoldersFollowXdgVariablesAndHome) {
  // Only a non-empty absolute XDG value counts; otherwise the default below HOME applies. A
  // trailing slash is dropped, so "/data/" gives "/data/TavixRemoteLogin" and no double slash.
  const FolderCase cases[] = {
      {"home only", {{"HOME", "/home/u"}}, "/home/u/.config/TavixRemoteLogin", "/home/u/.local/share/TavixRemoteLogin"},
      {"absolute xdg",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data/"}},
       "/cfg/TavixRemoteLogin",
       "/data/TavixRemoteLogin"},
      {"relative xdg is ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "data"}},
       "/home/u/.config/TavixRemoteLogin",
       "/home/u/.local/share/TavixRemoteLogin"},
      {"empty xdg is ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}},
       "/home/u/.config/TavixRemoteLogin",
       "/home/u/.local/share/TavixRemoteLogin"},
      {"xdg without home", {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/TavixRemoteLogin", nullptr},
      {"nothing set", {}, nullptr, nullptr},
      {"empty home", {{"HOME", ""}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment env(c.env);
    auto data = defaultDataDirectory(env);
    auto local = localDataDirectory(env);
    if (c.dataDir) {
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(*data, c.dataDir);
    } else {
      EXPECT_FALSE(data);
    }
    if (c.localDataDir) {
      ASSERT_TRUE(local) << local.error().message();
      EXPECT_EQ(*local, c.localDataDir);
    } else {
      ASSERT_FALSE(local);
      EXPECT_EQ(local.error().message(), "$HOME is not defined");
    }
  }
}

TEST(Paths, SealKeyLivesInLocalDataDirectory) {
  MapEnvironment env(std::map<std::string, std::string>{{"HOME", "/home/u"}});
  auto key = sealKeyPath(env);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "/home/u/.local/share/TavixRemoteLogin/secret-seal.key");
}

TEST(Paths, ParentAndJoin) {
  // Trailing slashes go before the last component does, so "a/b/" gives "a", not "a/b". A run of
  // slashes counts as one separator, a bare name has the parent ".", and the root is its own
  // parent.
  const std::pair<const char*, const char*> parents[] = {{"/a/b/launcher-state.json", "/a/b"},
                                                         {"launcher-state.json", "."},
                                                         {"/x", "/"},
                                                         {"a/b/", "a"},
                                                         {"/a//b", "/a"},
                                                         {"/", "/"}};
  for (const auto& [in, want] : parents) EXPECT_EQ(parentDirectory(in), want) << in;
  // One slash separates the parts whether or not the folder ends in one, and an empty folder adds
  // none, so a relative name stays relative.
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
  EXPECT_EQ(joinPath("", "b"), "b");
}

class UserTempDirectory : public ::testing::Test {
 protected:
  // This must stay the first member: members are initialised in declaration order, and the two
  // below call root.path().
  TempDir root;
  MapEnvironment env{std::map<std::string, std::string>{{"TMPDIR", root.path()}}};
  std::string expected = root.path() + "/TavixRemoteLogin-" + std::to_string(::geteuid());
};

TEST_F(UserTempDirectory, IsCreatedOwnerOnly) {
  // Under this umask a folder requested with 0777 would come out as 0755, so 0700 below shows that
  // the function asks for the narrow mode itself. The old mask is put back because it belongs to
  // the whole process.
  const mode_t old = ::umask(022);
  auto dir = userTempDirectory(env);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, expected);
  EXPECT_EQ(testing::modeOf(expected), 0700u);
  // A second call accepts the folder it made.
  EXPECT_TRUE(userTempDirectory(env));
  ::umask(old);
}

TEST_F(UserTempDirectory, LooseModeIsTightened) {
  ASSERT_EQ(::mkdir(expected.c_str(), 0755), 0);
  // The umask can strip bits from the mode given to mkdir but does not affect chmod, so the loose
  // mode is set in a second step.
  ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
  ASSERT_TRUE(userTempDirectory(env));
  EXPECT_EQ(testing::modeOf(expected), 0700u);
}

TEST_F(UserTempDirectory, LinkInItsPlaceIsRefused) {
  // The link leads to a folder with the right owner and mode, so the link itself is the only thing
  // left to refuse.
  const std::string elsewhere = root.sub("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), expected.c_str()), 0);
  EXPECT_FALSE(userTempDirectory(env));
}

TEST_F(UserTempDirectory, FileInItsPlaceIsRefused) {
  testing::writeAll(expected, "x");
  EXPECT_FALSE(userTempDirectory(env));
}

TEST_F(UserTempDirectory, FolderOfAnotherUserIsRefused) {
  ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
  const uid_t other = ::geteuid() + 4242;
  // Giving a folder away normally needs root, so an ordinary run skips here. A group of -1 leaves
  // the group unchanged.
  if (::chown(expected.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot chown here";
  auto dir = userTempDirectory(env);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message().find("belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace tavix::platform
