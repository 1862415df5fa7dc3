/*
 * Private storage is exercised here against a real folder: creating the folders, then writing,
 * reading, listing and removing files through PrivateDirectory. Several tests first place
 * something awkward at the target name, such as a loose old file, a link or a folder, and then
 * look at the disk with the plain helpers of the test package. Those helpers bypass the class, so
 * its results are not judged by its own reading code. Listing the folder afterwards also shows
 * whether a temporary file was left behind.
 */
#include "platform/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::entries;
using testing::modeOf;
using testing::TempDir;

TEST(MakeDirectories, CreatesMissingParentsOwnerOnly) {
  TempDir tmp;
  // With the mask cleared, the modes checked below come from the code alone; a usual mask of 077
  // would hide a request that is too loose.
  const mode_t old = ::umask(0);
  const std::string deep = tmp.sub("a/b/c");
  ASSERT_TRUE(makeDirectories(deep, 0700));
  ::umask(old);
  EXPECT_EQ(modeOf(tmp.sub("a")), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(makeDirectories(deep, 0700));  // existing is fine

  testing::writeAll(tmp.sub("file"), "x");
  // A regular file is no substitute for a folder, neither as the last component nor as a parent on
  // the way.
  EXPECT_FALSE(makeDirectories(tmp.sub("file"), 0700));
  EXPECT_FALSE(makeDirectories(tmp.sub("file/sub"), 0700));
}

TEST(PrivateDirectory, WriteIsOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  PrivateDirectory dir(tmp.path());
  const mode_t old = ::umask(0);
  ASSERT_TRUE(dir.writeFile("a.bin", "first"));
  ::umask(old);
  EXPECT_EQ(modeOf(tmp.sub("a.bin")), 0600u);
  ASSERT_TRUE(dir.writeFile("a.bin", "second"));
  EXPECT_EQ(testing::readAll(tmp.sub("a.bin")), "second");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"a.bin"});

  auto back = dir.readFile("a.bin");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "second");
}

TEST(PrivateDirectory, LooseModeOfAnOldFileIsNotInherited) {
  TempDir tmp;
  testing::writeAll(tmp.sub("a.bin"), "old");
  ASSERT_EQ(::chmod(tmp.sub("a.bin").c_str(), 0644), 0);
  // Rewriting the old file in place would keep its 0644. The new content arrives as a file of its
  // own, so it carries 0600.
  ASSERT_TRUE(PrivateDirectory(tmp.path()).writeFile("a.bin", "new"));
  EXPECT_EQ(modeOf(tmp.sub("a.bin")), 0600u);
}

TEST(PrivateDirectory, ReplacingALinkReplacesTheLinkNotItsTarget) {
  TempDir tmp;
  const std::string outside = tmp.sub("outside");
  testing::writeAll(outside, "precious");
  ASSERT_EQ(::mkdir(tmp.sub("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), tmp.sub("d/a.bin").c_str()), 0);
  PrivateDirectory dir(tmp.sub("d"));

  auto read = dir.readFile("a.bin");
  EXPECT_FALSE(read);  // a link is never followed
  ASSERT_TRUE(dir.writeFile("a.bin", "new"));
  EXPECT_EQ(testing::readAll(outside), "precious");
  // This helper follows links, so "new" here together with "precious" above proves that the link
  // was replaced and not written through.
  EXPECT_EQ(testing::readAll(tmp.sub("d/a.bin")), "new");
}

TEST(PrivateDirectory, MissingFileAndRemoval) {
  TempDir tmp;
  PrivateDirectory dir(tmp.path());
  auto missing = dir.readFile("none.bin");
  // A missing file is not an error: the outer result succeeds and the inner value is empty.
  // Callers must test both before using the bytes. Removal follows the same pattern, with false
  // for a file that was not there.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(dir.writeFile("a.bin", "x"));
  auto first = dir.removeFile("a.bin");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = dir.removeFile("a.bin");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST(PrivateDirectory, NamesThatAreNotOneComponentAreRefused) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("d").c_str(), 0700), 0);
  PrivateDirectory dir(tmp.sub("d"));
  // The last name passes its length of 3 explicitly; without it the string would end at the zero
  // byte and become the valid name "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dir.writeFile(name, "x"));
    EXPECT_FALSE(dir.readFile(name));
    EXPECT_FALSE(dir.removeFile(name));
  }
  EXPECT_TRUE(entries(tmp.sub("d")).empty());
  // The folder sits one level down so that "../escape" would land in tmp, where this listing would
  // show it.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"d"});
}

TEST(PrivateDirectory, ListsOnlyRegularFiles) {
  TempDir tmp;
  PrivateDirectory dir(tmp.path());
  ASSERT_TRUE(dir.writeFile("a.bin", "x"));
  ASSERT_EQ(::mkdir(tmp.sub("folder.bin").c_str(), 0700), 0);
  // The link points at a regular file, so a listing that followed links would report it as one.
  ASSERT_EQ(::symlink(tmp.sub("a.bin").c_str(), tmp.sub("link.bin").c_str()), 0);
  auto names = dir.listRegularFiles();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"a.bin"});
}

TEST(PrivateDirectory, WriteIntoAMissingFolderFails) {
  TempDir tmp;
  auto st = PrivateDirectory(tmp.sub("gone")).writeFile("a.bin", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tavix::platform

namespace tavix::platform {
namespace {

TEST(PrivateDirectory, FailedRenameIsMarkedAndCleansUp) {
  testing::TempDir tmp;
  // A non-empty folder under the target name cannot be replaced by a file.
  ASSERT_EQ(::mkdir(tmp.sub("a.bin").c_str(), 0700), 0);
  testing::writeAll(tmp.sub("a.bin/inside"), "x");
  auto st = PrivateDirectory(tmp.path()).writeFile("a.bin", "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrReplaceFile));
  // Only the blocking folder remains, so the temporary file was removed although the rename
  // failed.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"a.bin"});
}

}  // namespace
}  // namespace tavix::platform
