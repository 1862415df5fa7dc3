/*
 * Exercises the store's record operations on a scratch directory and checks the returned value or
 * error, the state in memory and, in many tests, the bytes of the primary file. Each test starts
 * with a newly opened, empty store, creates the records it needs and then makes the change under
 * test. Refused changes must leave both the state and the file as they were. Two parameterised
 * suites apply one edit per case to a record that has cached data and check whether the cache
 * survives. The file layer's hook serves here to count saves, not to inject faults.
 */
#include <gtest/gtest.h>

#include "model/route.h"
#include "store/errors.h"
#include "store/host_keys.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

// The bare form, without a "sha256:" prefix. The replaceState test supplies it with the prefix and
// expects this value back.
constexpr const char* kOpsFingerprint = "AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12";

class StoreOps : public StoreTest {
 protected:
  void SetUp() override {
    store = mustOpen();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use store
    // without a null check.
    ASSERT_TRUE(store);
  }
  // Nothing written since `before` was read.
  void expectFileUnchanged(const std::string& before) { EXPECT_EQ(readAll(primary()), before); }
  // Declared in the derived class, so it is destroyed before the base fixture removes the
  // directory.
  std::unique_ptr<Store> store;
};

TEST_F(StoreOps, CreateServerGivesIdAndTimes) {
  auto server = sampleServer();
  server.tavixId = "";
  // Untidy on purpose: the store should turn "manage/" into "/manage" and " Direct " into "direct"
  // before it saves.
  server.adminPath = "manage/";
  server.route.mode = " Direct ";
  auto created = store->createServer(server);
  ASSERT_TRUE(created) << created.error().message();
  // These are the first sixteen bytes of the counting source, 00 to 0f, as 32 hex digits. The
  // match also shows that opening the store drew no random bytes.
  EXPECT_EQ(created->id, "000102030405060708090a0b0c0d0e0f");
  // Exact equality works because the fake clock has not moved since the call.
  EXPECT_EQ(created->createdAt, clock->now());
  EXPECT_EQ(created->updatedAt, clock->now());
  EXPECT_EQ(created->adminPath, "/manage");
  EXPECT_EQ(created->route.mode, "direct");
  EXPECT_EQ(store->server(created->id)->name, "alpha");

  // An ID supplied by the caller is kept, not replaced by a generated one.
  auto kept = store->createServer(sampleServer(idOf(42)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, idOf(42));
  EXPECT_EQ(store->snapshot().servers.size(), 2u);
}

TEST_F(StoreOps, CreateServerReportsIdSourceFailure) {
  random->failing = true;
  auto created = store->createServer(sampleServer());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "generate server ID: random source is broken");
  auto entry = store->createSSHEntry(sampleEntry());
  ASSERT_FALSE(entry);
  // SSH entries report a failed ID source with the same text as servers.
  EXPECT_EQ(entry.error().message(), "generate server ID: random source is broken");
  // The ID is needed before anything is saved, so a failure here leaves no file behind. Opening
  // the store did not create one either.
  EXPECT_FALSE(fs::exists(primary()));
}

TEST_F(StoreOps, CreateServerRefusesBadTargetAndRoute) {
  auto both = sampleServer(idOf(1));
  // The sample already has an address, so adding a Tavix ID gives the record two targets, and only
  // one is allowed.
  both.tavixId = "office";
  auto r1 = store->createServer(both);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is(ErrInvalidLauncherState));
  EXPECT_EQ(r1.error().message(),
            "invalid launcher state: desktop \"" + idOf(1) + "\" must use either an address or an Tavix ID");

  auto bastion = sampleServer(idOf(1));
  // SSH entries accept this mode, but servers do not. The route error is wrapped, so callers can
  // still test for ErrInvalidLauncherState.
  bastion.route.mode = "bastion";
  auto r2 = store->createServer(bastion);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(ErrInvalidLauncherState));
  EXPECT_EQ(r2.error().message(),
            "invalid launcher state: invalid connection route: this connection type cannot use a bastion");
  EXPECT_TRUE(store->snapshot().servers.empty());
  EXPECT_FALSE(fs::exists(primary()));
}

// Writers that do no checks of their own still run the whole-state check,
// so none of them can write a file that the next start would archive.
TEST_F(StoreOps, UncheckedWritersCannotPersistAnInvalidState) {
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1))));
  // Taken after the one valid save. Each refusal below must leave these bytes in place, which the
  // last line checks once for all of them.
  const std::string before = readAll(primary());

  // Because createServer keeps a supplied ID, a second record with the same ID is possible as
  // input and has to be caught by the state check.
  auto dup = store->createServer(sampleServer(idOf(1), "again"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "invalid launcher state: duplicate desktop ID \"" + idOf(1) + "\"");

  // The change function itself reports success; the refusal comes from checking the record it
  // produced.
  auto interval = store->updateServer(idOf(1), [](model::Server& s) {
    s.checkIntervalSeconds = 5;
    return base::Status{};
  });
  ASSERT_FALSE(interval);
  EXPECT_TRUE(interval.error().is(ErrInvalidLauncherState));

  model::PinRecord half;
  // A salt without a hash is neither an unset PIN nor a usable one, so it is refused.
  half.salt = "salt-only";
  auto pin = store->setPin(half);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().message(), "invalid launcher state: PIN record is incomplete");

  // Non-empty command IDs must be unique, even when the commands themselves differ.
  auto commands = store->setTerminalCommands({{"a", "x", "ls", false}, {"a", "y", "pwd", false}});
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().message(), "invalid launcher state: duplicate command ID \"a\"");

  model::MetricsSnapshot undated;
  undated.cpuPercent = 1;
  auto metrics = store->setMetricsSnapshot(idOf(1), undated);
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error().message(),
            "invalid launcher state: metrics cache for desktop \"" + idOf(1) + "\" has no timestamp");

  expectFileUnchanged(before);
}

TEST_F(StoreOps, UpdateServerKeepsIdentityFieldsAndStampsTime) {
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1))));
  const auto created = *store->server(idOf(1));
  // Moves the time on so that updatedAt must differ from createdAt; otherwise a missing stamp
  // would go unnoticed.
  clock->advance(std::chrono::seconds(90));
  auto updated = store->updateServer(idOf(1), [](model::Server& s) {
    // Edits to the ID and creation time are silently undone, not reported as errors, while the new
    // name in the same call is kept.
    s.id = idOf(2);
    s.createdAt = base::Time::fromUnix(1);
    s.name = "renamed";
    return base::Status{};
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->id, idOf(1));
  EXPECT_EQ(updated->createdAt, created.createdAt);
  EXPECT_EQ(updated->updatedAt, clock->now());
  EXPECT_EQ(store->server(idOf(1))->name, "renamed");
  EXPECT_FALSE(store->server(idOf(2)));
}

TEST_F(StoreOps, UpdateServerReturnsChangeErrorUnchanged) {
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1))));
  const std::string before = readAll(primary());
  // A kind the store knows nothing about, so finding it in the result shows that the caller's
  // error came through.
  static constexpr base::ErrorKind kMine{"mine"};
  auto r = store->updateServer(idOf(1), [](model::Server& s) -> base::Status {
    // The name is changed before the failure to prove that a half-finished edit never reaches the
    // stored record.
    s.name = "half-done";
    return base::fail(kMine);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kMine));
  EXPECT_EQ(store->server(idOf(1))->name, "alpha");
  expectFileUnchanged(before);
}

TEST_F(StoreOps, MissingRecordsGiveTheirErrors) {
  // A generic lambda, so one no-op serves both server and SSH entry updates.
  auto noop = [](auto&) { return base::Status{}; };
  EXPECT_TRUE(store->updateServer(idOf(5), noop).error().is(ErrServerNotFound));
  EXPECT_TRUE(store->deleteServer(idOf(5)).error().is(ErrServerNotFound));
  EXPECT_TRUE(store->setMetricsSnapshot(idOf(5), sampleMetrics()).error().is(ErrServerNotFound));
  EXPECT_TRUE(store->updateSSHEntry(idOf(5), noop).error().is(ErrSSHEntryNotFound));
  EXPECT_TRUE(store::trustSSHHostKey(*store, idOf(5), "fp").error().is(ErrSSHEntryNotFound));
  // The expected fingerprint is empty, as it would be for an entry without a trusted key, yet the
  // missing entry is what gets reported.
  EXPECT_TRUE(store::replaceSSHHostKey(*store, idOf(5), "", "fp").error().is(ErrSSHEntryNotFound));
  EXPECT_TRUE(store->deleteSSHEntry(idOf(5)).error().is(ErrSSHEntryNotFound));
  EXPECT_TRUE(store->setSSHSystemInfo(idOf(5), {}).error().is(ErrSSHEntryNotFound));
  EXPECT_FALSE(store->server(idOf(5)));
  EXPECT_FALSE(store->sshEntry(idOf(5)));
  EXPECT_FALSE(store->metricsSnapshot(idOf(5)));
  EXPECT_FALSE(store->sshSystemInfo(idOf(5)));
  // No record was ever created, so a primary file could only come from one of the refused calls.
  EXPECT_FALSE(fs::exists(primary())) << "a refused change wrote the file";
}

TEST_F(StoreOps, IdsMatchExactly) {
  // 0xab is chosen because its hex form has letters. An ID such as idOf(1) has only digits and
  // would look the same in upper case.
  ASSERT_TRUE(store->createServer(sampleServer(idOf(0xab))));
  std::string upper = idOf(0xab);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store->server(upper));
  EXPECT_TRUE(store->server(idOf(0xab)));
}

// One case: the edit to apply and whether the cached metrics must be gone afterwards.
struct ServerEdit {
  std::string name;
  std::function<void(model::Server&)> edit;
  bool dropsMetrics;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ServerEdit& e, std::ostream* os) { *os << e.name; }

class ServerCacheRule : public StoreOps, public ::testing::WithParamInterface<ServerEdit> {};

TEST_P(ServerCacheRule, DropsMetricsOnlyWhenTheConnectionChanges) {
  auto server = sampleServer(idOf(1));
  // The server starts with a TLS origin and fingerprint so that the TlsPin case has something to
  // clear.
  server.tlsOrigin = "https://example.com:19188";
  server.tlsFingerprint = kOpsFingerprint;
  ASSERT_TRUE(store->createServer(server));
  ASSERT_TRUE(store->setMetricsSnapshot(idOf(1), sampleMetrics()));
  auto r = store->updateServer(idOf(1), [&](model::Server& s) {
    GetParam().edit(s);
    return base::Status{};
  });
  ASSERT_TRUE(r) << r.error().message();
  // Checks both directions: a connection change must drop the figures, and any other edit must
  // keep them.
  EXPECT_EQ(store->metricsSnapshot(idOf(1)).has_value(), !GetParam().dropsMetrics);
  // Encoded from the open store's memory; nothing is reopened here. Equality with the file shows
  // that the record and its cache were saved together.
  auto reopened = encoded(store->snapshot());
  EXPECT_EQ(readAll(primary()), reopened);
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// or underscores. The cases that keep the cache show that a new route, a different address text or
// a change of letter case in the base URL does not count as a new connection.
INSTANTIATE_TEST_SUITE_P(
    Store, ServerCacheRule,
    ::testing::Values(ServerEdit{"Rename", [](model::Server& s) { s.name = "beta"; }, false},
                      ServerEdit{"AddressTextOnly", [](model::Server& s) { s.address = "EXAMPLE.com:19188"; }, false},
                      ServerEdit{"RouteOnly",
                                 [](model::Server& s) {
                                   s.route.mode = "proxy";
                                   s.route.proxy = {"socks5", "127.0.0.1", 1080, "", false, 0};
                                 },
                                 false},
                      ServerEdit{"BaseUrlCase", [](model::Server& s) { s.baseUrl = "https://EXAMPLE.com:19188"; },
                                 false},
                      ServerEdit{"BaseUrl",
                                 [](model::Server& s) {
                                   s.baseUrl = "https://other.example.com";
                                   // The TLS origin moves with the base URL, so the saved
                                   // fingerprint belongs to the same origin as the new URL.
                                   s.tlsOrigin = "https://other.example.com";
                                 },
                                 true},
                      ServerEdit{"AdminPath", [](model::Server& s) { s.adminPath = "/console"; }, true},
                      ServerEdit{"EntryQuery", [](model::Server& s) { s.entryQuery = "k=v"; }, true},
                      ServerEdit{"TlsPin",
                                 [](model::Server& s) {
                                   s.tlsOrigin.clear();
                                   s.tlsFingerprint.clear();
                                 },
                                 true},
                      ServerEdit{"TavixId",
                                 [](model::Server& s) {
                                   // The address has to go because a server cannot have both an
                                   // address and a Tavix ID. The URL and TLS fields that described
                                   // the old address are cleared with it.
                                   s.address.clear();
                                   s.baseUrl.clear();
                                   s.tlsOrigin.clear();
                                   s.tlsFingerprint.clear();
                                   s.tavixId = "office-7";
                                 },
                                 true},
                      ServerEdit{"Username", [](model::Server& s) { s.username = "root"; }, true}),
    [](const auto& info) { return info.param.name; });

// The SSH counterpart of ServerEdit, with cached system information in place of metrics.
struct EntryEdit {
  std::string name;
  std::function<void(model::SSHEntry&)> edit;
  bool dropsSystemInfo;
};

void PrintTo(const EntryEdit& e, std::ostream* os) { *os << e.name; }

class EntryCacheRule : public StoreOps, public ::testing::WithParamInterface<EntryEdit> {};

TEST_P(EntryCacheRule, DropsSystemInfoOnlyWhenTheConnectionChanges) {
  ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(1))));
  // Gives the RouteOnly case a real entry to use as its bastion; a route to a missing entry would
  // be refused before the cache rule could be seen.
  ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(2), "jump")));
  model::SSHSystemInfo info;
  info.osName = "Debian";
  info.collectedAt = base::Time::fromUnix(1714550000);
  // Cached before the edit and only for the first entry, the one that is then changed.
  ASSERT_TRUE(store->setSSHSystemInfo(idOf(1), info));
  auto r = store->updateSSHEntry(idOf(1), [&](model::SSHEntry& e) {
    GetParam().edit(e);
    return base::Status{};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(store->sshSystemInfo(idOf(1)).has_value(), !GetParam().dropsSystemInfo);
}

// Host, port, user, authentication type and host key each identify the connection, so changing any
// one of them drops the cached information. A note or a new route does not.
INSTANTIATE_TEST_SUITE_P(
    Store, EntryCacheRule,
    ::testing::Values(EntryEdit{"Note", [](model::SSHEntry& e) { e.note = "rack 4"; }, false},
                      EntryEdit{"RouteOnly",
                                [](model::SSHEntry& e) {
                                  e.route.mode = "bastion";
                                  e.route.bastionEntryId = idOf(2);
                                },
                                false},
                      EntryEdit{"Port", [](model::SSHEntry& e) { e.port = 2222; }, true},
                      EntryEdit{"Host", [](model::SSHEntry& e) { e.host = "10.0.0.6"; }, true},
                      EntryEdit{"User", [](model::SSHEntry& e) { e.username = "admin"; }, true},
                      EntryEdit{"AuthType", [](model::SSHEntry& e) { e.authType = "private_key"; }, true},
                      EntryEdit{"HostKey", [](model::SSHEntry& e) { e.hostKeyFingerprint = "SHA256:abc"; }, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreOps, SSHEntryIsCheckedAsAWhole) {
  auto bad = sampleEntry(idOf(1));
  // Only the capital letter is wrong. Authentication types must match exactly, unlike route modes,
  // which are trimmed and lower-cased.
  bad.authType = "Password";
  auto r = store->createSSHEntry(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid launcher state: SSH entry \"" + idOf(1) + "\" is invalid");

  auto orphan = sampleEntry(idOf(2));
  orphan.route.mode = "bastion";
  // The ID is well formed but belongs to no entry, so the error comes from comparing entries with
  // each other, not from the entry alone.
  orphan.route.bastionEntryId = idOf(9);
  auto r2 = store->createSSHEntry(orphan);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "invalid launcher state: SSH entry \"" + idOf(2) + "\" references missing bastion \"" + idOf(9) + "\"");
  EXPECT_TRUE(store->snapshot().sshEntries.empty());
}

TEST_F(StoreOps, BastionInUseCannotBeDeleted) {
  // The bastion must be saved first, since an entry that refers to a missing one is refused.
  ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(1), "jump")));
  auto target = sampleEntry(idOf(2), "inner");
  target.route.mode = "bastion";
  target.route.bastionEntryId = idOf(1);
  ASSERT_TRUE(store->createSSHEntry(target));
  // Gives the bastion cached data, so that the deletion below can be seen to remove it too.
  ASSERT_TRUE(store->setSSHSystemInfo(idOf(1), model::SSHSystemInfo{.error = "x"}));

  auto refused = store->deleteSSHEntry(idOf(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrSSHEntryInUse));
  EXPECT_EQ(store->snapshot().sshEntries.size(), 2u);

  // Returning the second entry to the default route removes the last reference, and the same
  // deletion then succeeds.
  ASSERT_TRUE(store->updateSSHEntry(idOf(2), [](model::SSHEntry& e) {
    e.route = model::DefaultRoutePolicy();
    return base::Status{};
  }));
  auto removed = store->deleteSSHEntry(idOf(1));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->name, "jump");
  EXPECT_FALSE(store->sshSystemInfo(idOf(1)));
  EXPECT_EQ(store->snapshot().sshEntries.size(), 1u);
}

TEST_F(StoreOps, HostKeyReplacementIsCompareAndSwap) {
  ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(1))));
  ASSERT_TRUE(store::trustSSHHostKey(*store, idOf(1), "SHA256:first"));
  // The caller names the key it believes is stored. "SHA256:other" does not match "SHA256:first",
  // so the replacement is refused and cannot overwrite a key the caller has not seen.
  auto stale = store::replaceSSHHostKey(*store, idOf(1), "SHA256:other", "SHA256:second");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrSSHHostKeyChanged));
  EXPECT_EQ(store->sshEntry(idOf(1))->hostKeyFingerprint, "SHA256:first");

  auto replaced = store::replaceSSHHostKey(*store, idOf(1), "SHA256:first", "SHA256:second");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->hostKeyFingerprint, "SHA256:second");
}

TEST_F(StoreOps, DeleteServerRemovesItsMetricsAndKeepsOrder) {
  // Three servers, so that deleting the middle one shows whether the other two keep their order.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->createServer(sampleServer(idOf(i), "s" + std::to_string(i))));
  ASSERT_TRUE(store->setMetricsSnapshot(idOf(2), sampleMetrics()));
  auto removed = store->deleteServer(idOf(2));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "s2");
  const auto s = store->snapshot();
  ASSERT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.servers[0].id, idOf(1));
  EXPECT_EQ(s.servers[1].id, idOf(3));
  EXPECT_TRUE(s.metricsCache.empty());
}

TEST_F(StoreOps, MetricsOfManyServersAreOneSave) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->createServer(sampleServer(idOf(i))));
  int renames = 0;
  // This hook always lets the operation go on and only counts. The path it gets for a rename ends
  // with the destination, so the suffix test counts just the renames that put a new primary file
  // in place.
  env->failWhen([&](std::string_view op, const std::string& path) -> base::Status {
    if (op == "rename" && path.ends_with("launcher-state.json")) ++renames;
    return {};
  });
  // ID 9 has no server. A batch skips it and still succeeds, whereas setMetricsSnapshot for a
  // single unknown ID returns ErrServerNotFound.
  ASSERT_TRUE(store->setMetricsSnapshots(
      {{idOf(1), sampleMetrics(1)}, {idOf(3), sampleMetrics(3)}, {idOf(9), sampleMetrics(9)}}));
  EXPECT_EQ(renames, 1);
  const auto s = store->snapshot();
  EXPECT_EQ(s.metricsCache.size(), 2u) << "a server that is gone gets no figures";
  EXPECT_EQ(s.metricsCache.at(idOf(3)).cpuPercent, 3.0);

  // Only servers that are gone: nothing to write.
  const std::string before = readAll(primary());
  ASSERT_TRUE(store->setMetricsSnapshots({{idOf(9), sampleMetrics(9)}}));
  EXPECT_EQ(renames, 1);
  expectFileUnchanged(before);
  // The hook holds a reference to the local counter, and the store outlives this function, so the
  // hook is removed before the counter goes away.
  env->clear();
}

TEST_F(StoreOps, ReorderNeedsEveryIdExactlyOnce) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->createServer(sampleServer(idOf(i))));
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(10 + i))));
  // A check of the count alone would catch the first and last lists. The two in the middle have
  // the right length of three, so each ID must also be known and used once.
  const std::vector<std::vector<std::string>> bad = {
      {idOf(1), idOf(2)},                    // missing
      {idOf(1), idOf(2), idOf(4)},           // unknown
      {idOf(1), idOf(1), idOf(2)},           // repeated
      {idOf(1), idOf(2), idOf(3), idOf(4)},  // extra
  };
  for (const auto& ids : bad) {
    auto st = store->reorderServers(ids);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrInvalidServerOrder));
  }
  EXPECT_TRUE(store->reorderSSHEntries({idOf(11)}).error().is(ErrInvalidSSHEntryOrder));
  EXPECT_EQ(store->snapshot().servers[0].id, idOf(1));

  // A full permutation is accepted, and the last check shows that the new order reached the file
  // as well.
  ASSERT_TRUE(store->reorderServers({idOf(3), idOf(1), idOf(2)}));
  ASSERT_TRUE(store->reorderSSHEntries({idOf(12), idOf(11)}));
  const auto s = store->snapshot();
  EXPECT_EQ(s.servers[0].id, idOf(3));
  EXPECT_EQ(s.servers[2].id, idOf(2));
  EXPECT_EQ(s.sshEntries[0].id, idOf(12));
  EXPECT_EQ(readAll(primary()), encoded(s));
}

TEST_F(StoreOps, PinCanBeSetOnceAndThenOnlyChanged) {
  model::PinRecord pin;
  // Both fields are filled in, because a record with only one of them is refused as incomplete.
  pin.salt = "salt";
  pin.hash = "hash";
  EXPECT_TRUE(store->changePin(pin).error().is(ErrPINNotConfigured));
  ASSERT_TRUE(store->setPin(pin));
  EXPECT_TRUE(store->snapshot().pinConfigured());
  // Setting again is refused even with an identical record; once a PIN exists, changePin is the
  // way to replace it.
  EXPECT_TRUE(store->setPin(pin).error().is(ErrPINAlreadyConfigured));
  pin.hash = "new-hash";
  ASSERT_TRUE(store->changePin(pin));
  EXPECT_EQ(store->snapshot().pin.hash, "new-hash");
}

TEST_F(StoreOps, PreferencesAreCheckedBeforeTheRoute) {
  // The values just outside the allowed range of 1 to 120.
  for (int64_t minutes : {0, 121}) {
    auto p = model::DefaultPreferences();
    p.autoLockMinutes = minutes;
    // The route is wrong as well, so the message tells which of the two checks ran first.
    p.route.mode = "inherit";
    auto st = store->updatePreferences(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "auto-lock interval must be between 1 and 120 minutes");
    // A bad interval is reported here as a plain error, not as an invalid state. replaceState
    // gives the other kind for the same value of 0.
    EXPECT_FALSE(st.error().is(ErrInvalidLauncherState));
  }
  auto p = model::DefaultPreferences();
  p.route.mode = "inherit";
  auto st = store->updatePreferences(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(model::ErrInvalidRoute));
  EXPECT_EQ(st.error().message(), "invalid connection route: manager route must be direct or proxy");

  p.route = {};  // an empty mode means direct
  // The upper limit itself is accepted.
  p.autoLockMinutes = 120;
  p.closeToTray = false;
  ASSERT_TRUE(store->updatePreferences(p));
  EXPECT_EQ(store->snapshot().preferences.route.mode, "direct");
  EXPECT_FALSE(store->snapshot().preferences.closeToTray);
}

TEST_F(StoreOps, ReplaceStateNormalisesAndRefusesWhatTheLoaderWouldNotRepair) {
  model::State incoming = model::DefaultState();
  // An older version number is accepted and the stored state carries 7 instead.
  incoming.version = 3;
  auto server = sampleServer(idOf(1));
  server.tlsOrigin = " HTTPS://Example.com:19188/ ";
  server.tlsFingerprint = "sha256:" + std::string(kOpsFingerprint);
  incoming.servers.push_back(server);
  ASSERT_TRUE(store->replaceState(incoming));
  const auto s = store->snapshot();
  EXPECT_EQ(s.version, 7);
  EXPECT_EQ(s.servers[0].tlsOrigin, "https://example.com:19188");
  EXPECT_EQ(s.servers[0].tlsFingerprint, kOpsFingerprint);

  model::State zeroLock = model::DefaultState();
  zeroLock.preferences.autoLockMinutes = 0;
  EXPECT_TRUE(store->replaceState(zeroLock).error().is(ErrInvalidLauncherState));
  model::State orphanCache = model::DefaultState();
  // Metrics for a server that is not in the list make the whole replacement invalid; they are not
  // dropped quietly.
  orphanCache.metricsCache[idOf(9)] = sampleMetrics();
  EXPECT_TRUE(store->replaceState(orphanCache).error().is(ErrInvalidLauncherState));
  // The free function gives the same verdict without a store, so a state can be checked before it
  // is applied.
  EXPECT_TRUE(ValidateReplacement(orphanCache).error().is(ErrInvalidLauncherState));
  // After two refusals the store still holds the state that was accepted first.
  EXPECT_EQ(encoded(store->snapshot()), encoded(s));

  ASSERT_TRUE(store->replaceState(model::DefaultState()));
  // An empty list is written out as a list, not left out or written as null.
  EXPECT_NE(readAll(primary()).find("\"servers\": []"), std::string::npos);
}

TEST_F(StoreOps, EmptyCommandListStaysAList) {
  ASSERT_TRUE(store->setTerminalCommands({}));
  EXPECT_TRUE(store->snapshot().terminalCommands.empty());
  // Both IDs are empty, and this is accepted: the duplicate rule that refuses two commands called
  // "a" does not apply to empty IDs as given.
  ASSERT_TRUE(store->setTerminalCommands({{"", "a", "ls", false}, {"", "b", "pwd", true}}));
  EXPECT_EQ(store->snapshot().terminalCommands.size(), 2u);
}

TEST_F(StoreOps, CopiesHandedOutAreIndependent) {
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1))));
  ASSERT_TRUE(store->setMetricsSnapshot(idOf(1), sampleMetrics(10)));
  auto snap = store->snapshot();
  // Edits the copy at two depths, a map value and a list element, to show that neither is shared
  // with the store.
  snap.metricsCache.at(idOf(1)).cpuPercent = 99;
  snap.servers[0].name = "changed";
  auto metrics = store->metricsSnapshot(idOf(1));
  EXPECT_EQ(*metrics->cpuPercent, 10);
  EXPECT_EQ(store->server(idOf(1))->name, "alpha");
}

#ifndef NDEBUG
using StoreDeathTest = StoreOps;

// Built only when NDEBUG is not defined, since the check that aborts is expected only there.
// Suites whose names end in DeathTest are run by GoogleTest before the others.
TEST_F(StoreDeathTest, ChangeFunctionCallingTheStoreAborts) {
  ASSERT_TRUE(store->createServer(sampleServer(idOf(1))));
  // The statement runs in a child process, so the abort leaves this process and its store intact
  // and the test can go on below.
  EXPECT_DEATH(
      {
        (void)store->updateServer(idOf(1), [&](model::Server& s) {
          // Even a read counts: a change function must work from the record it is given and not
          // call back into the store.
          s.name = std::to_string(store->snapshot().servers.size());
          return base::Status{};
        });
      },
      "called from inside a change function");
  ASSERT_TRUE(store->createSSHEntry(sampleEntry(idOf(2))));
  // The same rule for SSH entries, this time with a nested call that writes.
  EXPECT_DEATH(
      { (void)store->updateSSHEntry(idOf(2), [&](model::SSHEntry&) { return store->setTerminalCommands({}); }); },
      "called from inside a change function");
}
#endif

}  // namespace
}  // namespace tavix::store::testing
