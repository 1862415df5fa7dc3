/*
 * These tests pin down the naming of temporary files, the uniqueness of suffixes, the mapping of
 * errno values to error kinds, and the way private files reach disk. The naming rules are checked
 * first on plain strings. The last test then applies the same name check to paths that
 * PrivateDirectory really created, captured by a file system that records creations before passing
 * them on. Together they tie the writer to the recogniser: if the two disagreed on the pattern,
 * that last test would fail.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/private_directory.h"
#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

TEST(FileSystem, TemporaryNamesAreRecognisedByTheirEnding) {
  EXPECT_EQ(temporaryFileName("/d/a.bin", "00ff"), "/d/a.bin.00ff.tmp");
  // The two flags separate two questions: does the name end like a temporary file, and does it
  // belong to this target. "b.bin.00ff.tmp" answers yes to the first and no to the second for
  // "a.bin". A bare ".tmp" answers no to both, since nothing stands before the ending.
  struct Case {
    std::string_view name;
    std::string_view target;
    bool ofTarget;
    bool temporary;
  } cases[] = {
      {"a.bin.00ff.tmp", "a.bin", true, true},   {"launcher-state.json.123-4.tmp", "launcher-state.json", true, true},
      {"a.bin.tmp", "a.bin", false, true},        // no unique part
      {"b.bin.00ff.tmp", "a.bin", false, true},   // another target's
      {"a.bin.tmp-00ff", "a.bin", false, false},  // the old naming
      {"a.binx.00ff.tmp", "a.bin", false, true},  // a longer name
      {"a.bin", "a.bin", false, false},          {".tmp", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTemporaryFileOf(c.name, c.target), c.ofTarget) << c.name << " of " << c.target;
    EXPECT_EQ(isTemporaryFileName(c.name), c.temporary) << c.name;
  }
}

TEST(FileSystem, UniqueSuffixesDiffer) {
  PosixFileSystem fs;
  const std::string a = fs.uniqueSuffix();
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, fs.uniqueSuffix());
  // A fresh object must differ too, so uniqueness cannot rest on a counter that starts over with
  // each object.
  EXPECT_NE(a, PosixFileSystem().uniqueSuffix());
}

TEST(FileSystem, ErrnoBecomesOneErrorWithItsKind) {
  struct Case {
    int err;
    const base::ErrorKind* kind;
  } cases[] = {{ENOENT, &kErrFileNotFound}, {EEXIST, &kErrFileExists}, {EWOULDBLOCK, &kErrLockHeld}};
  for (const auto& c : cases) {
    const base::Error e = sysError("open", "/x", c.err);
    EXPECT_TRUE(e.is(*c.kind)) << e.message();
    // The original errno stays readable from the error, next to the kind it was mapped to.
    EXPECT_EQ(errnoOf(e), c.err);
  }
  const base::Error other = sysError("write", "/x", EIO);
  EXPECT_EQ(other.message(), "write /x: Input/output error");
  EXPECT_FALSE(other.is(kErrFileNotFound) || other.is(kErrFileExists) || other.is(kErrLockHeld));
}

// Records the files the layer creates.
class RecordingFileSystem final : public PosixFileSystem {
 public:
  // The path is recorded before the real call, so an attempt that fails is counted as well.
  base::Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& path, mode_t mode) override {
    created.push_back(path);
    return PosixFileSystem::createExclusive(path, mode);
  }
  std::vector<std::string> created;
};

// Secret files and saved credentials are written through temporary files that
// a start-up after a crash recognises by name.
TEST(FileSystem, PrivateFilesAreWrittenThroughRecognisableTemporaryFiles) {
  TempDir tmp;
  auto fs = std::make_shared<RecordingFileSystem>();
  PrivateDirectory dir(tmp.path(), fs);
  ASSERT_TRUE(dir.writeFile("a.bin", "one"));
  ASSERT_TRUE(dir.writeFile("a.bin", "two"));
  // One creation per write: the second write replaces an existing file, yet still goes through a
  // new temporary file instead of opening the target.
  ASSERT_EQ(fs->created.size(), 2u);
  for (const auto& path : fs->created) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The temporary file must sit beside its target, because a rename replaces a file atomically
    // only within one file system.
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(tmp.path()));
    EXPECT_TRUE(isTemporaryFileOf(name, "a.bin")) << name;
  }
  EXPECT_NE(fs->created[0], fs->created[1]);
  auto read = dir.readFile("a.bin");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "two");
}

}  // namespace
}  // namespace tavix::platform
