/*
 * Checks how state reaches the disk, first through the atomic file write alone and then through
 * the store's saves. A write goes to a new temporary file, which is synced, closed and renamed
 * over the target, so a failure before the rename leaves the old file whole. A store save first
 * brings the backup up to the present primary and then replaces the primary. The last part runs
 * each kind of change against each injected fault and expects memory and primary to stay as they
 * were. The fixture's fault hook sees operation names and paths, and clearing it lets the same
 * change succeed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "store/errors.h"
#include "store/host_keys.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

TEST(SyncedWrite, CreatesOwnerOnlyFileWhateverTheUmask) {
  TempDir dir;
  PosixEnv env;
  const mode_t old = ::umask(0277);  // would leave 0400 from a plain open()
  // The umask belongs to the whole process, so it is put back right after the write, before an
  // assertion can leave the test.
  auto st = platform::writeFileAtomically(env, dir.file("f.json"), "content");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readAll(dir.file("f.json")), "content");
  EXPECT_EQ(modeOf(dir.file("f.json")), 0600u);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// A rename replaces the name itself, so the link goes away and the file it pointed to is never
// opened.
TEST(SyncedWrite, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  PosixEnv env;
  writeAll(dir.file("victim"), "untouched");
  fs::create_symlink(dir.file("victim"), dir.file("f.json"));
  ASSERT_TRUE(platform::writeFileAtomically(env, dir.file("f.json"), "new"));
  EXPECT_EQ(readAll(dir.file("victim")), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir.file("f.json")));
  EXPECT_EQ(readAll(dir.file("f.json")), "new");
}

TEST(SyncedWrite, TemporaryNamesAreUniqueAndEndInTmp) {
  TempDir dir;
  PosixEnv env;
  std::vector<std::string> names;
  auto recording = std::make_shared<FaultEnv>();
  // The hook is asked about each operation and lets it go ahead by returning success. Here it only
  // notes the paths of created files, which are the temporary names.
  recording->failWhen([&](std::string_view op, const std::string& path) -> base::Status {
    if (op == "create") names.push_back(path);
    return {};
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::writeFileAtomically(*recording, dir.file("f.json"), "x"));
  // Three writes make three files: one creation for each write.
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) {
    // The temporary file lies beside its target, because a rename is atomic only within one file
    // system.
    EXPECT_TRUE(base::startsWith(n, dir.file("f.json.")));
    EXPECT_TRUE(base::endsWith(n, ".tmp"));
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
}

TEST(SyncedWrite, NeverOpensAnExistingNameOrFollowsALink) {
  TempDir dir;
  PosixEnv env;
  writeAll(dir.file("victim"), "untouched");
  fs::create_symlink(dir.file("victim"), dir.file("planted.tmp"));
  // The name is taken by a link, and that alone must make exclusive creation fail. Opening through
  // the link would hand the caller the victim file to write to.
  auto file = env.createExclusive(dir.file("planted.tmp"), 0600);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(ErrFileExists));
  EXPECT_EQ(readAll(dir.file("victim")), "untouched");
}

TEST(SyncedWrite, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  FaultEnv env;
  writeAll(dir.file("f.json"), "old");
  // These are the stages up to and including the rename, in order. Until the rename has succeeded
  // the target must still read "old", which is also what the next round starts from.
  for (const char* op : {"append", "sync", "close", "rename"}) {
    env.failWhen(failOp(op, dir.path()));
    auto st = platform::writeFileAtomically(env, dir.file("f.json"), "new");
    ASSERT_FALSE(st) << op;
    // The atomic write passes the error on unchanged; the store puts its own words in front, as
    // the fault table further down shows.
    EXPECT_EQ(st.error().message(), std::string("injected ") + op + " failure");
    EXPECT_EQ(readAll(dir.file("f.json")), "old") << op;
    EXPECT_TRUE(tempFiles(dir.path()).empty()) << op;
  }
}

TEST(SyncedWrite, FailedFolderFlushIsNotAnError) {
  TempDir dir;
  FaultEnv env;
  env.failWhen(failOp("syncdir", dir.path()));
  // The folder is flushed after the rename, when the new content is already in place. Reporting an
  // error here would make a caller keep its old state while the file holds the new one.
  EXPECT_TRUE(platform::writeFileAtomically(env, dir.file("f.json"), "new"));
  EXPECT_EQ(readAll(dir.file("f.json")), "new");
}

class SaveTest : public StoreTest {};

TEST_F(SaveTest, BackupHoldsThePreviousPrimary) {
  auto store = mustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1), "one")));
  EXPECT_FALSE(fs::exists(backup())) << "the first change has no previous primary";
  const std::string first = readAll(primary());

  ASSERT_TRUE(store->createServer(sampleServer(idOf(2), "two")));
  // The backup runs one change behind: it has server 1 alone while the primary now has both.
  EXPECT_EQ(readAll(backup()), first);
  const std::string second = readAll(primary());

  ASSERT_TRUE(store->setTerminalCommands({{"", "list", "ls", false}}));
  EXPECT_EQ(readAll(backup()), second);
  EXPECT_EQ(modeOf(primary()), 0600u);
  EXPECT_EQ(modeOf(backup()), 0600u);
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(SaveTest, WrittenFileIsWhatTheNextStartLoads) {
  {
    // The inner scope closes this store before the next one opens the same folder.
    auto store = mustOpen();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->createServer(sampleServer(idOf(1))));
    ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(2))));
    ASSERT_TRUE(store->setMetricsSnapshot(idOf(1), sampleMetrics()));
    EXPECT_EQ(readAll(primary()), encoded(store->snapshot()));
  }
  auto again = mustOpen();
  ASSERT_TRUE(again);
  // The primary must load by itself; falling back to the backup would hide a badly written file.
  EXPECT_EQ(again->loadReport().source, LoadSource::Primary);
  EXPECT_EQ(encoded(again->snapshot()), readAll(primary()));
}

TEST_F(SaveTest, DamagedPrimaryOnDiskIsReplacedAndBackupKept) {
  auto store = mustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1), "one")));
  ASSERT_TRUE(store->createServer(sampleServer(idOf(2), "two")));
  const std::string goodBackup = readAll(backup());
  // The file changes after the store's last save, so only a check made during the next save can
  // notice it. Copying it blindly would destroy the last good backup.
  writeAll(primary(), "damaged behind the store's back");
  ASSERT_TRUE(store->setTerminalCommands({{"", "list", "ls", false}}));
  EXPECT_EQ(readAll(backup()), goodBackup);
  EXPECT_EQ(readAll(primary()), encoded(store->snapshot()));
}

TEST_F(SaveTest, NewerPrimaryOnDiskIsNeverOverwritten) {
  auto store = mustOpen();
  ASSERT_TRUE(store);
  const std::string newer = R"({"version":8})";
  // Placed after the store has opened, so the refusal comes from the save and not from loading.
  writeAll(primary(), newer);
  auto st = store->createServer(sampleServer(idOf(1)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNewerState));
  // The opening words show that the save stops in the backup step, before the primary is touched.
  EXPECT_EQ(st.error().message(), "back up launcher state: launcher state is from a newer version: version 8");
  EXPECT_EQ(readAll(primary()), newer);
  // The new server must not stay in memory when it could not be saved.
  EXPECT_TRUE(store->snapshot().servers.empty());
}

// A failed save, wherever it fails, leaves memory and the primary exactly as
// they were, and the backup a valid earlier state.
struct SaveFault {
  std::string name;
  std::string op;
  // A trailing dot picks the temporary files made for a target, as in "launcher-state.json.",
  // while a leading slash anchors the match at the start of a file name.
  std::string pathPart;
  bool backupFile;  // the fault hits the backup's files, not the primary's
  // Compared in full. Its first words also tell the test in which step the save failed.
  std::string message;
};

struct Writer {
  std::string name;
  // Runs twice on the same store, first failing and then succeeding, so it must not rely on
  // anything its first run left behind.
  std::function<base::Status(Store&)> run;
};

// GoogleTest finds these overloads through the types' namespace and prints the name instead of raw
// bytes.
void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }
void PrintTo(const SaveFault& f, std::ostream* os) { *os << f.name; }

// Drops the value so that calls returning a Result fit the same signature as calls returning a
// plain Status.
template <class T>
base::Status asStatus(const base::Result<T>& r) {
  if (r) return {};
  return base::fail(r.error());
}

// The writers build on the state from SetUp: servers 1 and 2, SSH entry 3 and a pin exist, while
// ids 8 and 9 are free. Each one has to make a real change, because a change that alters nothing
// need not save and would never meet the fault.
std::vector<Writer> writers() {
  return {
      {"CreateServer", [](Store& s) { return asStatus(s.createServer(sampleServer(idOf(9), "new"))); }},
      {"UpdateServer",
       [](Store& s) {
         return asStatus(s.updateServer(idOf(1), [](model::Server& r) {
           r.baseUrl = "https://other.example.com";
           return base::Status{};
         }));
       }},
      {"DeleteServer", [](Store& s) { return asStatus(s.deleteServer(idOf(1))); }},
      {"ReorderServers",
       [](Store& s) {
         return s.reorderServers({idOf(2), idOf(1)});
       }},
      {"CreateSSHEntry", [](Store& s) { return asStatus(s.createSSHEntry(sampleEntry(idOf(8)))); }},
      {"TrustSSHHostKey", [](Store& s) { return asStatus(store::trustSSHHostKey(s, idOf(3), "SHA256:newkey")); }},
      {"DeleteSSHEntry", [](Store& s) { return asStatus(s.deleteSSHEntry(idOf(3))); }},
      {"ChangePin",
       [](Store& s) {
         model::PinRecord pin;
         pin.salt = "other-salt";
         pin.hash = "other-hash";
         return s.changePin(pin);
       }},
      {"UpdatePreferences",
       [](Store& s) {
         auto p = model::DefaultPreferences();
         // The default is 15, so this is a real change.
         p.autoLockMinutes = 60;
         return s.updatePreferences(p);
       }},
      {"SetTerminalCommands", [](Store& s) { return s.setTerminalCommands({}); }},
      {"SetMetricsSnapshot", [](Store& s) { return s.setMetricsSnapshot(idOf(2), sampleMetrics(99)); }},
      {"SetSSHSystemInfo",
       [](Store& s) {
         model::SSHSystemInfo info;
         info.collectedAt = base::Time::fromUnix(1714550000);
         return s.setSSHSystemInfo(idOf(3), info);
       }},
      {"ReplaceState", [](Store& s) { return s.replaceState(model::DefaultState()); }},
  };
}

// The first three faults strike while the backup is made, the other four while the primary is
// written. The backup faults count on the store reading the primary and writing a separate backup
// file; a backup made by linking would do neither.
std::vector<SaveFault> saveFaults() {
  return {
      {"BackupWrite", "sync", ".bak.", true, "back up launcher state: injected sync failure"},
      {"BackupRename", "rename", ".bak", true, "back up launcher state: injected rename failure"},
      {"BackupRead", "read", "launcher-state.json", false, "back up launcher state: injected read failure"},
      {"PrimaryCreate", "create", "launcher-state.json.", false, "replace launcher state: injected create failure"},
      {"PrimaryWrite", "append", "launcher-state.json.", false, "replace launcher state: injected append failure"},
      {"PrimarySync", "sync", "launcher-state.json.", false, "replace launcher state: injected sync failure"},
      {"PrimaryRename", "rename", "/launcher-state.json", false, "replace launcher state: injected rename failure"},
  };
}

class FailedSave : public StoreTest, public ::testing::WithParamInterface<std::tuple<Writer, SaveFault>> {
 protected:
  // Seven saves fill the state, so a backup already exists when the fault strikes.
  void SetUp() override {
    store = mustOpen();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->createServer(sampleServer(idOf(1), "one")));
    ASSERT_TRUE(store->createServer(sampleServer(idOf(2), "two")));
    ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(3))));
    ASSERT_TRUE(store->setMetricsSnapshot(idOf(1), sampleMetrics()));
    model::SSHSystemInfo info;
    info.error = "timeout";
    ASSERT_TRUE(store->setSSHSystemInfo(idOf(3), info));
    model::PinRecord pin;
    pin.salt = "salt";
    pin.hash = "hash";
    ASSERT_TRUE(store->setPin(pin));
    // This last save leaves the backup without the command and the primary with it. The two files
    // must differ, or the backup check in the test could not tell a refreshed backup from an
    // untouched one.
    ASSERT_TRUE(store->setTerminalCommands({{"c", "list", "ls", true}}));
  }
  std::unique_ptr<Store> store;
};

TEST_P(FailedSave, ChangesNothingInMemoryOrOnDisk) {
  const auto& [writer, fault] = GetParam();
  const std::string memoryBefore = encoded(store->snapshot());
  const std::string primaryBefore = readAll(primary());
  const std::string backupBefore = readAll(backup());
  // The fault only hits the save: the op happens on the store's own paths.
  env->failWhen([&](std::string_view op, const std::string& path) -> base::Status {
    if (op == fault.op && path.find(fault.pathPart) != std::string::npos &&
        (path.find(".bak") != std::string::npos) == fault.backupFile)
      return base::failMsg("injected " + fault.op + " failure");
    return {};
  });

  auto st = writer.run(*store);
  // Cleared before the checks, so that the second run of the writer meets no fault.
  env->clear();
  ASSERT_FALSE(st) << writer.name << " reported success";
  EXPECT_EQ(st.error().message(), fault.message);
  EXPECT_EQ(encoded(store->snapshot()), memoryBefore);
  EXPECT_EQ(readAll(primary()), primaryBefore);
  // The backup is refreshed before the primary is written: after a failure
  // in the primary's write it holds a copy of the (unchanged) primary.
  const bool failedInBackupStep = base::startsWith(fault.message, "back up");
  // For example, BackupRename leaves the old backup, while PrimaryCreate fails one step later,
  // when the backup already equals the primary.
  EXPECT_EQ(readAll(backup()), failedInBackupStep ? backupBefore : primaryBefore);
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // The same change succeeds once the disk behaves again.
  EXPECT_TRUE(writer.run(*store)) << writer.name;
  EXPECT_EQ(readAll(primary()), encoded(store->snapshot()));
}

// Combines 13 writers with 7 faults into 91 tests.
INSTANTIATE_TEST_SUITE_P(Store, FailedSave,
                         ::testing::Combine(::testing::ValuesIn(writers()), ::testing::ValuesIn(saveFaults())),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the names in both tables have to keep to that.
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace tavix::store::testing
