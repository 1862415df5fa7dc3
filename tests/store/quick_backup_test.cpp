// The backup of a primary that the store wrote itself and nothing changed
// since: a second name of the same file, without reading or decoding it.
// Anything else gets the full check, and gathered background results are
// saved together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

// The real file system with links, counting reads of the primary; its
// links fail while `refuseLinks` is set.
class LinkingEnv final : public Env {
 public:
  // Only reads made through this object count. The test helpers open paths directly, so
  // readAll(primary()) does not disturb the figure.
  std::atomic<int> primaryReads{0};
  // Writing the primary ends in a rename onto it, so a rise of one here stands for one save.
  std::atomic<int> primaryRenames{0};
  std::atomic<bool> refuseLinks{false};

  base::Result<std::string> readFile(const std::string& p) override {
    // The suffix match leaves out temporary files, whose names go on after the state file's name
    // and end in .tmp.
    if (p.ends_with(kStateFileName)) ++primaryReads;
    return real_.readFile(p);
  }
  base::Result<bool> exists(const std::string& p) override { return real_.exists(p); }
  base::Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& p, mode_t m) override {
    return real_.createExclusive(p, m);
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    // The target decides, not the source: a save renames a temporary file onto the primary. The
    // count goes up before the real call, so a failed rename would be counted as well.
    if (to.ends_with(kStateFileName)) ++primaryRenames;
    return real_.rename(from, to);
  }
  base::Status remove(const std::string& p) override { return real_.remove(p); }
  base::Result<std::vector<std::string>> listDir(const std::string& d) override { return real_.listDir(d); }
  base::Status syncDir(const std::string& d) override { return real_.syncDir(d); }
  base::Status createDirs(const std::string& p, mode_t m) override { return real_.createDirs(p, m); }
  base::Result<std::unique_ptr<FileLock>> lockFile(const std::string& p) override { return real_.lockFile(p); }
  std::string uniqueSuffix() override { return real_.uniqueSuffix(); }
  base::Result<platform::FileIdentity> identify(const std::string& p) override { return real_.identify(p); }
  base::Status link(const std::string& from, const std::string& to) override {
    // Fails before the disk is touched, so no second name is left behind and the store has to make
    // its backup some other way.
    if (refuseLinks) return base::failMsg("links refused");
    return real_.link(from, to);
  }

 private:
  PosixEnv real_;
};

// Two paths with the same number on one file system are names of one file, which equal contents
// alone would not show. lstat does not follow a symbolic link, and a path that cannot be examined
// gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class QuickBackupTest : public StoreTest {
 protected:
  // Opens the store on the linking file layer instead of the fixture's usual one. An ASSERT cannot
  // be used in a function that returns a value, so a failed open is recorded with ADD_FAILURE and
  // null is returned; callers must check for null before going on.
  std::unique_ptr<Store> openLinking() {
    auto s = Store::open(dir.path(), StoreOptions{files, clock, random, base::Logger(sink)});
    if (!s) ADD_FAILURE() << "open: " << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Shared with each store a test opens, so the counters and the flag outlive a single store.
  // Tests therefore compare differences in the counters, not absolute values.
  std::shared_ptr<LinkingEnv> files = std::make_shared<LinkingEnv>();
};

TEST_F(QuickBackupTest, BackupBecomesTheUnchangedPrimaryUnread) {
  auto store = openLinking();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1), "one")));
  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const std::string before = readAll(primary());
    // Remembers which file holds the primary now. In the round for i = 2 that is the file with
    // server 1 alone: after the save the backup must be that very file, and the primary a new one
    // with both servers.
    const ino_t written = inodeOf(primary());
    const int reads = files->primaryReads;
    ASSERT_TRUE(store->createServer(sampleServer(idOf(i), "n" + std::to_string(i))));
    EXPECT_EQ(files->primaryReads, reads) << "the primary this store wrote is not read again";
    EXPECT_EQ(readAll(backup()), before);
    EXPECT_EQ(inodeOf(backup()), written);
    // Both names share one file for a moment during the save, so writing the primary in place
    // would change the backup too.
    EXPECT_NE(inodeOf(primary()), written) << "the primary is replaced, never changed in place";
    EXPECT_EQ(readAll(primary()), encoded(store->snapshot()));
  }
  EXPECT_EQ(modeOf(backup()), 0600u);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// Whatever changed the primary since the store wrote it, or a file layer
// that cannot link, gets the full check, as every backup did before.
TEST_F(QuickBackupTest, AnyOtherPrimaryGetsTheFullCheck) {
  struct Case {
    const char* what;
    // Null means the file is left alone and links are refused instead.
    std::function<void(const std::string& path)> meddle;
    bool damaged;  // the backup keeps the earlier copy
  };
  const std::vector<Case> cases = {
      {"damaged in place, size and time kept",
       [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // Writing in place keeps the same file, and filling it to the old length keeps its size,
         // so neither gives the damage away.
         writeAll(p, std::string(static_cast<size_t>(st.st_size), 'x'));
         // Puts back the access and modification times that the write moved. The content still
         // differs, and so does the change time, which utimensat itself updates.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       true},
      {"replaced by a damaged file",
       [](const std::string& p) {
         // An unfinished object cannot be decoded, and the rename puts a different file under the
         // primary's name.
         writeAll(p + ".new", "{");
         fs::rename(p + ".new", p);
       },
       true},
      {"replaced by an equal copy",
       [](const std::string& p) {
         // The bytes are the same but the file is not the one the store wrote, so it has to be
         // read. It passes the check and becomes the backup.
         writeAll(p + ".new", readAll(p));
         fs::rename(p + ".new", p);
       },
       false},
      {"links refused", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without state files. Removing a name that does not exist is no error, so
    // the first round passes here too.
    fs::remove(primary());
    fs::remove(backup());
    auto store = openLinking();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->createServer(sampleServer(idOf(1), "one")));
    // The second save creates the backup: it holds server 1 alone while the primary holds both, so
    // the two possible outcomes below can be told apart.
    ASSERT_TRUE(store->createServer(sampleServer(idOf(2), "two")));
    const std::string earlier = readAll(backup());
    const std::string current = readAll(primary());
    if (c.meddle) c.meddle(primary());
    // Set only now, so that the two saves above could still link.
    files->refuseLinks = c.meddle == nullptr;
    const std::string seen = readAll(primary());
    const int reads = files->primaryReads;

    ASSERT_TRUE(store->setTerminalCommands({{"", "list", "ls", false}}));
    // The full check costs exactly one read of the primary, where the quick way costs none.
    EXPECT_EQ(files->primaryReads, reads + 1);
    EXPECT_EQ(readAll(backup()), c.damaged ? earlier : seen);
    if (!c.damaged) {
      EXPECT_EQ(seen, current);
    }
    EXPECT_EQ(readAll(primary()), encoded(store->snapshot()));
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    files->refuseLinks = false;
    store.reset();
  }
}

TEST_F(QuickBackupTest, NewerPrimaryIsStillNeverOverwritten) {
  auto store = openLinking();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1), "one")));
  // One above version 7, the one this store writes. It arrives by rename, so the primary is no
  // longer the file the store wrote.
  const std::string newer = R"({"version":8})";
  writeAll(primary() + ".new", newer);
  fs::rename(primary() + ".new", primary());
  auto st = store->createServer(sampleServer(idOf(2), "two"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNewerState));
  EXPECT_EQ(readAll(primary()), newer);
}

TEST_F(QuickBackupTest, GatheredResultsAreOneSave) {
  auto store = openLinking();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->createServer(sampleServer(idOf(i), "n" + std::to_string(i))));
  // The clock stands still while the three servers are created, so this time also serves for
  // server 2 further down.
  const base::Time created = store->server(idOf(1))->updatedAt;
  clock->advance(std::chrono::seconds(5));

  // Builds a change that reports an error when the version is already known. An error from a
  // change drops that change alone and does not fail the whole call.
  auto learn = [](std::string version) {
    return [version](model::Server& s) -> base::Status {
      if (s.remoteVersion == version) return base::failMsg("no change");
      s.remoteVersion = version;
      return {};
    };
  };
  std::map<std::string, ServerChange> changes = {
      {idOf(1), learn("1.2.3")},
      {idOf(2), [](model::Server&) -> base::Status { return base::failMsg("refused"); }},
      {idOf(3),
       [](model::Server& s) -> base::Status {
         s.address.clear();  // the server's own checks refuse it
         // The change itself reports success, but a server with neither address nor base URL is
         // invalid, so the stored record must stay as it was.
         s.baseUrl.clear();
         return {};
       }},
      {idOf(9), learn("9")},
  };
  // No server has id 8, so its figures must be dropped while those of server 2 are kept.
  std::map<std::string, model::MetricsSnapshot> figures = {{idOf(2), sampleMetrics(7)}, {idOf(8), sampleMetrics(8)}};
  const int saves = files->primaryRenames;
  ASSERT_TRUE(store->applyGathered(changes, figures));
  EXPECT_EQ(files->primaryRenames, saves + 1);
  EXPECT_EQ(store->server(idOf(1))->remoteVersion, "1.2.3");
  EXPECT_GT(store->server(idOf(1))->updatedAt, created);
  EXPECT_EQ(store->server(idOf(2))->updatedAt, created);
  EXPECT_EQ(store->server(idOf(3))->address, "example.com:19188");
  EXPECT_FALSE(store->server(idOf(9)));
  ASSERT_TRUE(store->metricsSnapshot(idOf(2)));
  EXPECT_EQ(store->metricsSnapshot(idOf(2))->cpuPercent, 7);
  EXPECT_FALSE(store->metricsSnapshot(idOf(8)));
  EXPECT_EQ(readAll(primary()), encoded(store->snapshot()));

  // Nothing left to change: nothing written.
  ASSERT_TRUE(store->applyGathered({{idOf(1), learn("1.2.3")}}, {{idOf(8), sampleMetrics(8)}}));
  // The version is already 1.2.3 and server 8 does not exist, so the second call succeeds without
  // a save.
  EXPECT_EQ(files->primaryRenames, saves + 1);
}

}  // namespace
}  // namespace tavix::store::testing
