/*
 * Exercises how opening a store picks its starting state: from the primary file, from the backup,
 * or from defaults. Most tests put files of chosen bytes in a temporary folder, open a store
 * there, and then check the snapshot, the load report, the log and the bytes left on disk. Damaged
 * content is archived and replaced, while a newer version or a failed archive stops the start.
 * Injected failures of file operations cover the steps between archiving and saving, and the last
 * tests cover creating, resolving and locking the data folder.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/corrupt_archive.h"
#include "store/errors.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

// A valid version-7 file with one server, as the store writes it.
std::string validFile(std::string_view name) {
  // Built with the same encoder the tests use for saved states, so a restored primary can be
  // compared with this string byte for byte.
  model::State s = model::DefaultState();
  s.servers.push_back(sampleServer(idOf(7), std::string(name)));
  return encoded(s);
}

// Must equal the time at which the fixture's stores archive a file; tests build the expected names
// from it and occupy names in advance to force collisions.
constexpr std::string_view kStamp = "20240501-100000.500000000";

class LoadTest : public StoreTest {};

// A first start creates neither file, and it does not count as a recovery although defaults are
// used.
TEST_F(LoadTest, NoFilesGiveDefaultsAndWriteNothing) {
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(encoded(store->snapshot()), encoded(model::DefaultState()));
  EXPECT_EQ(store->loadReport().source, LoadSource::Defaults);
  EXPECT_FALSE(store->loadReport().recovered);
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(corruptCopies(dir.path()).empty());
  EXPECT_EQ(store->dataPath(), primary());
}

// Absent fields, the version included, take their default values. Filling them in is no reason to
// save, so the file keeps its two bytes.
TEST_F(LoadTest, EmptyObjectLoadsAndIsNotRewritten) {
  writeAll(primary(), "{}");
  auto store = mustOpen();
  ASSERT_TRUE(store);
  const auto s = store->snapshot();
  EXPECT_EQ(s.version, 7);
  EXPECT_EQ(s.preferences.autoLockMinutes, 15);
  EXPECT_TRUE(s.preferences.closeToTray);
  EXPECT_EQ(s.preferences.route.mode, "direct");
  EXPECT_EQ(readAll(primary()), "{}");
  EXPECT_EQ(store->loadReport().source, LoadSource::Primary);
}

// A newer version is not treated as damage: archiving the file or falling back would put a state
// this program cannot read out of use, so opening fails and leaves the folder as it was.
TEST_F(LoadTest, NewerPrimaryStopsTheStartAndStaysUntouched) {
  const std::string newer = R"({"version":9,"servers":[],"future":"x"})";
  writeAll(primary(), newer);
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is(ErrNewerState));
  EXPECT_EQ(store.error().message(), "decode launcher state: launcher state is from a newer version: version 9");
  EXPECT_EQ(readAll(primary()), newer);
  EXPECT_TRUE(corruptCopies(dir.path()).empty());
  EXPECT_FALSE(fs::exists(backup()));
}

// The restored state is also written as the new primary at once, so the next start does not depend
// on the backup again.
TEST_F(LoadTest, MissingPrimaryIsRestoredFromBackup) {
  writeAll(backup(), validFile("from-backup"));
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot().servers.at(0).name, "from-backup");
  EXPECT_EQ(store->loadReport().source, LoadSource::Backup);
  EXPECT_TRUE(store->loadReport().recovered);
  EXPECT_EQ(readAll(primary()), validFile("from-backup"));
  EXPECT_TRUE(sink->contains("[store] primary launcher state is missing; recovered \"" + backup() + "\""));
}

// Falling back to defaults here would hide a newer state behind an empty one, so the start fails
// and no primary appears.
TEST_F(LoadTest, MissingPrimaryWithNewerBackupFails) {
  writeAll(backup(), R"({"version":8})");
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is(ErrNewerState));
  EXPECT_EQ(store.error().message(), "decode launcher state backup: launcher state is from a newer version: version 8");
  EXPECT_FALSE(fs::exists(primary()));
}

// Unlike a damaged primary without a backup, which gets saved defaults, this case keeps the
// defaults in memory only. The unreadable backup may be the last trace of the user's data, and
// both paths on disk stay as they were.
TEST_F(LoadTest, MissingPrimaryWithUnreadableBackupRunsOnDefaultsUnsaved) {
  writeAll(backup(), "garbage");
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(encoded(store->snapshot()), encoded(model::DefaultState()));
  EXPECT_TRUE(store->loadReport().recovered);
  EXPECT_TRUE(sink->contains("[store] backup launcher state is unreadable: decode launcher state: "));
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_EQ(readAll(backup()), "garbage");
}

// A read error says nothing about the content, so it ends the start instead of leading to the
// archive path. Here rfind with position 0 means "starts with", so the system's own error text can
// vary.
TEST_F(LoadTest, PrimaryThatIsAFolderFailsToRead) {
  fs::create_directory(primary());
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("read launcher state: ", 0), 0u) << store.error().message();
}

// Every kind of damage: the file is archived byte for byte, the backup (or
// the defaults) takes its place, and the start goes on.
struct Damage {
  // Also becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string bytes;
  std::string reason;  // start of the decoding error in the log
};

// GoogleTest finds this overload by argument lookup and prints the short name instead of dumping
// the raw bytes, some of which are not valid UTF-8.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedPrimary : public StoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedPrimary, IsArchivedAndReplacedByTheBackup) {
  const auto& d = GetParam();
  writeAll(primary(), d.bytes);
  writeAll(backup(), validFile("good"));
  auto store = mustOpen();
  ASSERT_TRUE(store);

  const auto copies = corruptCopies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], "launcher-state.corrupt-" + std::string(kStamp) + ".json");
  // The archive must hold the original bytes, not a decoded and re-encoded form, because these
  // inputs cannot be decoded into a valid state.
  EXPECT_EQ(readAll(dir.file(copies[0])), d.bytes);
  EXPECT_EQ(store->loadReport().archivedPath, dir.file(copies[0]));
  EXPECT_TRUE(store->loadReport().recovered);
  EXPECT_EQ(store->loadReport().source, LoadSource::Backup);
  EXPECT_EQ(store->snapshot().servers.at(0).name, "good");
  EXPECT_EQ(readAll(primary()), validFile("good"));
  // The log line joins the archive path and the cause, so each kind of damage also proves that it
  // was rejected for the expected reason.
  EXPECT_TRUE(
      sink->contains("[store] archived corrupt launcher state to \"" + dir.file(copies[0]) + "\": " + d.reason));
  EXPECT_TRUE(sink->contains("[store] recovered launcher state from \"" + backup() + "\""));
}

// With no backup to restore, the defaults are written to disk, which is allowed because the
// damaged bytes already sit in the archive.
TEST_P(DamagedPrimary, WithoutBackupGivesSavedDefaults) {
  const auto& d = GetParam();
  writeAll(primary(), d.bytes);
  auto store = mustOpen();
  ASSERT_TRUE(store);
  const auto copies = corruptCopies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readAll(dir.file(copies[0])), d.bytes);
  EXPECT_EQ(store->loadReport().source, LoadSource::Defaults);
  EXPECT_TRUE(store->loadReport().recovered);
  EXPECT_EQ(readAll(primary()), encoded(model::DefaultState()));
  EXPECT_TRUE(sink->contains("[store] no valid launcher state backup; initialized defaults"));
  // The damaged file was never a valid state, so it is not the backup either.
  EXPECT_FALSE(fs::exists(backup()));
}

// The cases fail at different stages. In InvalidUtf8, 0xC3 opens a two-byte sequence but 0x28 is
// no continuation byte; ByteOrderMark puts three bytes before an otherwise loadable "{}".
// OneBadRecord is well-formed JSON that only validation rejects, and that single record condemns
// the whole file.
INSTANTIATE_TEST_SUITE_P(
    Store, DamagedPrimary,
    ::testing::Values(
        Damage{"NotJson", "not json at all", "decode launcher state: "},
        Damage{"WrongType", R"({"preferences":[]})", "decode launcher state: json: cannot unmarshal array"},
        Damage{"InvalidUtf8", "{\"x\":\"\xc3\x28\"}", "decode launcher state: "},
        Damage{"ByteOrderMark", "\xEF\xBB\xBF{}", "decode launcher state: invalid character"},
        Damage{"OneBadRecord",
               R"({"version":7,"ssh_entries":[{"id":")" + idOf(3) +
                   R"(","name":"b","host":"h","port":22,"username":"u","auth_type":"Password"}]})",
               "validate launcher state: invalid launcher state: SSH entry \"" + idOf(3) + "\" is invalid"}),
    [](const auto& info) { return info.param.name; });

// Two different broken bytes are used so that the final check can tell an untouched backup from
// one overwritten by the primary.
TEST_F(LoadTest, DamagedPrimaryWithDamagedBackupGivesDefaults) {
  writeAll(primary(), "{");
  writeAll(backup(), "}");
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(encoded(store->snapshot()), encoded(model::DefaultState()));
  EXPECT_TRUE(
      sink->contains("[store] backup launcher state is invalid; initialized defaults: decode launcher state: "));
  // The damaged primary was not copied over the (also damaged) backup.
  EXPECT_EQ(readAll(backup()), "}");
}

// The primary is archived before the backup is looked at, so this failed start still changes the
// folder. The next start would find the primary missing and stop at the same newer backup.
TEST_F(LoadTest, DamagedPrimaryWithNewerBackupFailsAfterMovingThePrimaryAside) {
  writeAll(primary(), "{");
  writeAll(backup(), R"({"version":10})");
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "decode launcher state backup: launcher state is from a newer version: version 10");
  EXPECT_FALSE(fs::exists(primary()));
  ASSERT_EQ(corruptCopies(dir.path()).size(), 1u);
  EXPECT_EQ(readAll(backup()), R"({"version":10})");
}

// The plain name and "-1" are taken, so the archive lands on "-2"; the existing copies are not
// overwritten.
TEST_F(LoadTest, CorruptNameTakesTheNextFreeNumber) {
  const std::string base = dir.file("launcher-state.corrupt-" + std::string(kStamp));
  writeAll(base + ".json", "older");
  writeAll(base + "-1.json", "older");
  writeAll(primary(), "damaged");
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->loadReport().archivedPath, base + "-2.json");
  EXPECT_EQ(readAll(base + "-2.json"), "damaged");
}

TEST(CorruptStateName, FollowsTheNamingScheme) {
  // 1714557600 is 2024-05-01 10:00:00 UTC. The 7 nanoseconds are padded to nine digits, which
  // keeps names sortable by time, and attempt 0 adds no number.
  const auto t = base::Time::fromUnix(1714557600, 7);
  EXPECT_EQ(corruptStateName("/d/launcher-state.json", t, 0),
            "/d/launcher-state.corrupt-20240501-100000.000000007.json");
  EXPECT_EQ(corruptStateName("/d/launcher-state.json", t, 99),
            "/d/launcher-state.corrupt-20240501-100000.000000007-99.json");
  // Only an extension of the file name counts, not a dot in a folder name.
  EXPECT_EQ(corruptStateName("/d.x/state", t, 1), "/d.x/state.corrupt-20240501-100000.000000007-1.json");
}

// The damaged primary may never be overwritten unless its bytes are safe
// somewhere else first.
TEST_F(LoadTest, FailedMoveOfDamagedPrimaryFallsBackToACopy) {
  writeAll(primary(), "damaged bytes");
  // The pattern matches a rename whose source is the primary. Saving the defaults also renames,
  // but with the primary as the destination, so that step still succeeds.
  env->failWhen(failOp("rename", "launcher-state.json -> "));
  auto store = mustOpen();
  ASSERT_TRUE(store);
  const auto copies = corruptCopies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readAll(dir.file(copies[0])), "damaged bytes");
  EXPECT_EQ(readAll(primary()), encoded(model::DefaultState()));
  EXPECT_TRUE(sink->contains("[store] could not move corrupt launcher state, copying it instead: injected rename"));
}

TEST_F(LoadTest, DamagedPrimaryStaysWhenItCannotBeArchivedAtAll) {
  writeAll(primary(), "damaged bytes");
  writeAll(backup(), validFile("good"));
  // Failing "rename" blocks the move and failing "create" blocks the fallback copy, so no route to
  // an archive is left.
  env->failWhen([](std::string_view op, const std::string& path) -> base::Status {
    if ((op == "rename" || op == "create") && path.find(".corrupt-") != std::string::npos)
      return base::failMsg("injected " + std::string(op) + " failure");
    return {};
  });
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("archive corrupt launcher state: ", 0), 0u) << store.error().message();
  EXPECT_EQ(readAll(primary()), "damaged bytes");
  // A good backup exists but is not used: restoring it would overwrite the only copy of the
  // damaged bytes.
  EXPECT_EQ(readAll(backup()), validFile("good"));
  EXPECT_TRUE(corruptCopies(dir.path()).empty());
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_TRUE(sink->contains("[store] could not archive corrupt launcher state: "));
}

TEST_F(LoadTest, DamagedPrimaryStaysWhenNoCorruptNameIsFree) {
  writeAll(primary(), "damaged bytes");
  const std::string base = dir.file("launcher-state.corrupt-" + std::string(kStamp));
  writeAll(base + ".json", "x");
  // Together with the plain name this fills numbers 0 to 99, the whole range that is tried, so
  // opening gives up instead of reusing a name.
  for (int i = 1; i < 100; ++i) writeAll(base + "-" + std::to_string(i) + ".json", "x");
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("could not choose a unique corrupt state filename"), std::string::npos);
  EXPECT_EQ(readAll(primary()), "damaged bytes");
}

TEST_F(LoadTest, FailedSaveOfRecoveredStateFailsTheStart) {
  writeAll(primary(), "damaged");
  // Only the final rename onto the primary fails; archiving still works.
  env->failWhen([](std::string_view op, const std::string& path) -> base::Status {
    // A rename's path text ends with its destination, so this suffix matches the save onto the
    // primary but not an archive name, which ends in the time stamp and ".json".
    if (op == "rename" && base::endsWith(path, "/launcher-state.json")) return base::failMsg("injected rename failure");
    return {};
  });
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "persist recovered launcher state: replace launcher state: injected rename failure");
  // The archived copy outlives the failed start, so the damaged bytes remain available.
  ASSERT_EQ(corruptCopies(dir.path()).size(), 1u);
}

TEST_F(LoadTest, StaleTemporaryFilesOfTheStateAreRemoved) {
  writeAll(primary(), validFile("kept"));
  writeAll(primary() + ".123-0.tmp", "half");
  writeAll(backup() + ".123-1.tmp", "half");
  writeAll(dir.file("other.tmp"), "not ours");
  auto store = mustOpen();
  ASSERT_TRUE(store);
  // Comparing the whole list shows both that the leftovers of primary and backup are gone and that
  // a foreign ".tmp" file is spared.
  EXPECT_EQ(tempFiles(dir.path()), std::vector<std::string>{"other.tmp"});
  EXPECT_EQ(store->snapshot().servers.at(0).name, "kept");
}

TEST_F(LoadTest, InterruptedCopyOfADamagedStateIsRemoved) {
  writeAll(primary(), validFile("kept"));
  const std::string copy = dir.file("launcher-state.corrupt-20260101-000000.000000000.json");
  writeAll(copy, "damaged");
  // Shares the finished copy's name as a prefix; only the ".tmp" ending marks it as removable.
  writeAll(copy + ".00112233aabbccdd.tmp", "half");
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(LoadTest, DataFolderIsCreatedOwnerOnlyWithParents) {
  const std::string nested = dir.file("a/b/TavixRemoteLogin");
  auto store = Store::open(nested, options());
  ASSERT_TRUE(store) << store.error().message();
  // Both the innermost folder and a parent made on the way are checked, since a mode applied only
  // to the last level would leave the parents open to others.
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_EQ((*store)->dataPath(), nested + "/launcher-state.json");
}

TEST_F(LoadTest, RelativeDataFolderBecomesAbsolute) {
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto store = Store::open("rel", options());
  // The working directory belongs to the whole process, so it is restored before any assertion can
  // return early and leave later tests inside a deleted folder.
  fs::current_path(cwd);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->dataPath(), dir.file("rel/launcher-state.json"));
}

TEST_F(LoadTest, EmptyDataFolderIsRefused) {
  auto store = Store::open("", options());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("resolve data directory: ", 0), 0u);
}

TEST_F(LoadTest, SecondOpenOfTheSameFolderFails) {
  auto first = mustOpen();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrStateInUse));
  EXPECT_NE(second.error().message().find(dir.file(kLockFileName)), std::string::npos);

  // Destroying the store releases the lock, so the same process can open the folder again.
  first.reset();
  auto third = open();
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(LoadTest, OpenFromAnotherProcessFailsWhileTheStoreLives) {
  auto first = mustOpen();
  ASSERT_TRUE(first);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, 0 only for the in-use error. It leaves with _exit so
  // that it does not run the parent's destructors, such as the removal of the temporary folder, or
  // GoogleTest's own shutdown.
  if (child == 0) {
    auto other = Store::open(dir.path(), StoreOptions{nullptr, nullptr, nullptr, base::Logger(sink)});
    ::_exit(!other && other.error().is(ErrStateInUse) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process could open a locked data directory";
}

}  // namespace
}  // namespace tavix::store::testing
