// Export, inspection and commit over real state stores and in-memory
// secret stores: what moves between two launchers, what a failed write
// leaves behind (nothing), and the pending import's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup_fixture.h"
#include "configarchive/errors.h"
#include "gateway/backup/backup_errors.h"
#include "gateway/backup/import_rules.h"
#include "linkclient/endpoint.h"

namespace tavix::gateway::backup::testing {
namespace {

// Drives the backup service from end to end: one launcher is filled and exported, another imports
// the archive, and the tests compare records, secrets and reset sessions on both sides. Imports go
// through the commit helper, which runs inspect, consume, readPending, prepare and applyPrepared
// in that order, each step needing the result of an earlier one. Other tests stop partway to check
// token handling, call the payload rules directly, or race close against running work. Each test
// builds its own launchers, so no state is shared between tests apart from these constants.
const std::string kServerA = std::string(32, 'a');
const std::string kServerB = std::string(32, 'b');
const std::string kJump = std::string(31, 'c') + "1";
const std::string kInner = std::string(31, 'c') + "2";
const std::vector<std::string> kAll{"desktops", "ssh", "commands", "preferences"};
const std::string kPassword = "password-1";

// The revision is a parameter so that tests can tell a carried-over number from a fresh one: the
// source uses 2 and 4, and the append test expects 1 for both after import.
model::RoutePolicy savingProxy(int64_t revision) {
  model::RoutePolicy r;
  r.mode = "proxy";
  r.proxy = {"http", "127.0.0.1", 3128, "relay", true, revision};
  return r;
}

// A launcher with two servers, a bastion pair, a command and a proxied
// launcher route, each with its saved secrets.
void populate(Launcher& l) {
  // Starts from the store's own snapshot and changes only what is set here, so the other state
  // keeps the values the store opened with.
  model::State s = l.store->snapshot();
  const base::Time t = l.clock->now();
  model::Server a;
  a.id = kServerA;
  a.name = "生产面板";
  a.address = "10.0.0.1:19188";
  // The base URL and admin path come from the same parser as the address, so the three fields
  // agree with each other.
  auto ep = linkclient::ParseAddress(a.address);
  ASSERT_TRUE(ep.has_value());
  a.baseUrl = ep->baseUrl;
  a.adminPath = ep->adminPath;
  a.username = "admin";
  a.savePassword = true;
  a.checkIntervalSeconds = 60;
  a.route = savingProxy(2);
  a.createdAt = a.updatedAt = t;
  model::Server b;
  b.id = kServerB;
  b.name = "by id";
  // The second server is reached by id instead of address and has no saved password, so an export
  // of desktops covers a record with secrets and one without.
  b.tavixId = "my-panel";
  b.adminPath = "/@admin";
  b.username = "root";
  b.route.mode = "direct";
  b.createdAt = b.updatedAt = t;
  s.servers = {a, b};
  model::SSHEntry j;
  j.id = kJump;
  j.name = "jump";
  j.host = "10.0.0.2";
  j.port = 22;
  j.username = "ops";
  j.authType = "private_key";
  j.saveSecret = true;
  j.route.mode = "direct";
  j.createdAt = j.updatedAt = t;
  // Copied from the jump entry, so host, port, user, times and the saved-secret flag carry over;
  // only the fields set below differ.
  model::SSHEntry k = j;
  k.id = kInner;
  k.name = "inner";
  k.authType = "password";
  k.route.mode = "bastion";
  // A reference by id between two records. An import that gives out new ids has to rewrite it as
  // well, which the append test checks.
  k.route.bastionEntryId = kJump;
  s.sshEntries = {j, k};
  s.terminalCommands = {{"cmd1", "disk", "df -h", true}};
  s.preferences.route = savingProxy(4);
  // Cached data keyed by server id, there to show that removing the server also clears its cache
  // entry.
  s.metricsCache[kServerA] = model::MetricsSnapshot{10.0, 20.0, 30.0, t};
  // A failed ASSERT returns from this function only; the calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(l.store->replaceState(s).has_value());
  // Secrets go straight into the maps, not through Set, so filling a launcher uses up none of the
  // writes that failSetAfter allows.
  l.credentials->saved[kServerA] = {"admin", "server-pass"};
  l.proxies->put(kServerA, "proxy-a");
  l.proxies->put("launcher", "proxy-launcher");
  l.ssh->saved[kJump] = {"", "-----BEGIN KEY-----\nk\n-----END KEY-----\n", "phrase"};
  l.ssh->saved[kInner] = {"inner-pass", "", ""};
}

// Runs a whole import and hands back the first error unchanged, so that callers can test its kind.
// The password is used twice, in inspect and again in readPending.
base::Result<ImportCounts> commit(Launcher& l, const std::string& archive, const std::vector<std::string>& categories,
                                  const std::string& mode, const std::string& password = kPassword) {
  auto summary = l.service->inspect(archive, password, "cookie-1");
  if (!summary) return base::fail(summary.error());
  // The cookie must match the one given to inspect, or the token is refused.
  auto pending = l.service->consume(summary->token, "cookie-1");
  if (!pending) return base::fail(pending.error());
  auto read = l.service->readPending(*pending, password);
  if (!read) return base::fail(read.error());
  auto prepared = l.service->prepare(categories, mode, *read);
  if (!prepared) return base::fail(prepared.error());
  if (auto st = l.service->applyPrepared(*prepared); !st) return base::fail(st.error());
  // The counts were worked out by prepare and are returned only once the apply step has succeeded.
  return prepared->counts;
}

TEST(BackupService, AppendCarriesRecordsAndSecretsUnderNewIds) {
  Launcher src;
  populate(src);
  // The categories are deliberately listed in a different order from kAll; the selection does not
  // have to be sorted.
  auto exported = src.service->exportArchive({"preferences", "ssh", "desktops", "commands"}, kPassword);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_TRUE(exported->fileName.starts_with("Tavix-backup-"));
  EXPECT_TRUE(exported->fileName.ends_with(".tavix.zip"));

  Launcher dst;
  auto counts = commit(dst, exported->archive, kAll, "append");
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->desktops, 2);
  EXPECT_EQ(counts->ssh, 2);
  EXPECT_EQ(counts->commands, 1);
  EXPECT_TRUE(counts->preferences);

  const model::State s = dst.store->snapshot();
  ASSERT_EQ(s.servers.size(), 2u);
  const model::Server& a = s.servers[0];
  EXPECT_NE(a.id, kServerA);
  EXPECT_EQ(a.name, "生产面板");
  EXPECT_EQ(a.baseUrl, "http://10.0.0.1:19188");
  // The source had revision 2. The new record starts at 1, since its proxy password was just saved
  // under a new id.
  EXPECT_EQ(a.route.proxy.secretRevision, 1);
  EXPECT_EQ(dst.credentials->saved.at(a.id), std::make_pair(std::string("admin"), std::string("server-pass")));
  EXPECT_EQ(dst.proxies->saved(a.id), "proxy-a");
  EXPECT_EQ(s.servers[1].tavixId, "my-panel");
  ASSERT_EQ(s.sshEntries.size(), 2u);
  // The inner entry must point at the jump entry's new id; the old one, kJump, names nothing in
  // this launcher.
  EXPECT_EQ(s.sshEntries[1].route.bastionEntryId, s.sshEntries[0].id);
  EXPECT_EQ(dst.ssh->saved.at(s.sshEntries[0].id).passphrase, "phrase");
  EXPECT_EQ(dst.ssh->saved.at(s.sshEntries[1].id).password, "inner-pass");
  ASSERT_EQ(s.terminalCommands.size(), 1u);
  EXPECT_NE(s.terminalCommands[0].id, "cmd1");
  EXPECT_EQ(s.preferences.route.proxy.secretRevision, 1);  // the default route had revision 0
  EXPECT_EQ(dst.proxies->saved("launcher"), "proxy-launcher");
  // Newly added records are reset too, so the expected sets hold exactly the new ids.
  EXPECT_EQ(dst.live.servers, (std::set<std::string>{a.id, s.servers[1].id}));
  EXPECT_EQ(dst.live.ssh, (std::set<std::string>{s.sshEntries[0].id, s.sshEntries[1].id}));

  // The same backup again: two more copies, names unchanged, ids all new.
  ASSERT_TRUE(commit(dst, exported->archive, {"desktops"}, "append").has_value());
  const model::State twice = dst.store->snapshot();
  ASSERT_EQ(twice.servers.size(), 4u);
  EXPECT_EQ(twice.servers[2].name, "生产面板");
  // Four distinct ids among four servers show that the second import neither reused nor overwrote
  // those of the first.
  std::set<std::string> ids;
  for (const auto& srv : twice.servers) ids.insert(srv.id);
  EXPECT_EQ(ids.size(), 4u);
}

TEST(BackupService, ExportStopsAtAMissingSecret) {
  struct Case {
    const char* name;
    std::function<void(Launcher&)> damage;
    std::vector<std::string> categories;
    std::string password;
    // A pointer, so that nullptr can stand for an export that should succeed.
    const base::ErrorKind* want;
  };
  const std::vector<Case> cases{
      {"saved password gone",
       [](Launcher& l) { l.credentials->saved.erase(kServerA); },
       {"desktops"},
       kPassword,
       &ErrCredentialMissing},
      {"credential unreadable",
       [](Launcher& l) { l.credentials->failGet = true; },
       {"desktops"},
       kPassword,
       &ErrCredentialMissing},
      {"key entry holds only a password",
       [](Launcher& l) {
         // The jump entry logs in with a private key, so a stored secret that holds just a
         // password counts as missing.
         l.ssh->saved[kJump] = {"pw", "", ""};
       },
       {"ssh"},
       kPassword,
       &ErrCredentialMissing},
      {"proxy password gone",
       [](Launcher& l) { (void)l.proxies->Delete(kServerA); },
       {"desktops"},
       kPassword,
       &ErrCredentialMissing},
      {"launcher proxy password gone",
       [](Launcher& l) { (void)l.proxies->Delete("launcher"); },
       {"preferences"},
       kPassword,
       &ErrCredentialMissing},
      {"secrets without password", [](Launcher&) {}, {"desktops"}, "", &configarchive::ErrBackupPasswordRequired},
      {"selection twice", [](Launcher&) {}, {"ssh", "ssh"}, kPassword, &configarchive::ErrInvalidBackupSelection},
      {"commands alone need none", [](Launcher&) {}, {"commands"}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher l;
    populate(l);
    // The damage comes after filling: the records still claim a saved secret that the store no
    // longer yields.
    c.damage(l);
    auto exported = l.service->exportArchive(c.categories, c.password);
    if (c.want == nullptr) {
      EXPECT_TRUE(exported.has_value());
      continue;
    }
    ASSERT_FALSE(exported.has_value());
    EXPECT_TRUE(exported.error().is(*c.want)) << exported.error().message();
  }
}

// Runs three broken stores in two modes, six imports in all. Letting one proxy or SSH write
// through before the failure leaves a half-done import that the service has to undo.
TEST(BackupService, FailedWritesLeaveStateAndSecretsAsTheyWere) {
  Launcher src;
  populate(src);
  auto exported = src.service->exportArchive(kAll, kPassword);
  ASSERT_TRUE(exported.has_value());
  struct Case {
    const char* name;
    std::function<void(Launcher&)> breakIt;
    // Tells which store failed, so the error must name the right one and not just report a
    // failure.
    StorageKind kind;
  };
  const std::vector<Case> cases{
      {"first credential", [](Launcher& l) { l.credentials->failSetAfter = 0; }, StorageKind::Credential},
      {"second proxy secret", [](Launcher& l) { l.proxies->failSetAfter = 1; }, StorageKind::ProxySecret},
      {"second SSH secret", [](Launcher& l) { l.ssh->failSetAfter = 1; }, StorageKind::SSHSecret},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"append", "replace"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      Launcher dst;
      // The target is filled as well, so replace mode has old records and secrets that it could
      // lose.
      populate(dst);
      // These are copies taken before the store is broken and the import runs, so later changes
      // cannot reach them.
      const std::string stateBefore = dst.stateBytes();
      const auto credentialsBefore = dst.credentials->saved;
      const auto sshBefore = dst.ssh->saved;
      const auto proxiesBefore = dst.proxies->all();
      c.breakIt(dst);
      auto counts = commit(dst, exported->archive, kAll, mode);
      ASSERT_FALSE(counts.has_value());
      // Gives a null pointer when the error is of another type, which the next check turns into a
      // readable failure.
      const auto* failure = counts.error().as<StorageFailure>();
      ASSERT_NE(failure, nullptr) << counts.error().message();
      EXPECT_EQ(failure->kind, c.kind);
      EXPECT_EQ(dst.stateBytes(), stateBefore);
      EXPECT_EQ(dst.credentials->saved, credentialsBefore);
      EXPECT_EQ(dst.ssh->saved, sshBefore);
      EXPECT_EQ(dst.proxies->all(), proxiesBefore);
      // Sessions may be dropped only once an import has gone through; a failed one leaves them
      // connected.
      EXPECT_TRUE(dst.live.servers.empty());
    }
  }
}

TEST(BackupService, ReplacingWithAnEmptyListRemovesRecordsAndTheirSecrets) {
  Launcher empty;
  // No password is needed even for these categories, because empty lists carry no secrets.
  auto exported = empty.service->exportArchive({"desktops", "ssh"}, "");
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  Launcher dst;
  populate(dst);
  // The archive holds desktops and SSH entries, but only desktops are chosen. An empty list in a
  // chosen category means remove everything there.
  auto counts = commit(dst, exported->archive, {"desktops"}, "replace", "");
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  const model::State s = dst.store->snapshot();
  EXPECT_TRUE(s.servers.empty());
  EXPECT_TRUE(s.metricsCache.empty());
  EXPECT_EQ(s.sshEntries.size(), 2u);  // not chosen, so kept
  EXPECT_TRUE(dst.credentials->saved.empty());
  EXPECT_FALSE(dst.proxies->saved(kServerA).has_value());
  // The launcher's own proxy password lives in the same store but belongs to preferences, which
  // were not chosen.
  EXPECT_EQ(dst.proxies->saved("launcher"), "proxy-launcher");
  // Both removed servers are reset, including the one that had no saved secrets.
  EXPECT_EQ(dst.live.servers, (std::set<std::string>{kServerA, kServerB}));
}

TEST(BackupService, CommitRefusesWhatTheBackupCannotGive) {
  Launcher src;
  populate(src);
  auto commandsOnly = src.service->exportArchive({"commands"}, "");
  ASSERT_TRUE(commandsOnly.has_value());
  Launcher dst;
  // One valid category does not rescue the selection: preferences are not in this archive, so the
  // whole import is refused.
  auto notInBackup = commit(dst, commandsOnly->archive, {"commands", "preferences"}, "append", "");
  ASSERT_FALSE(notInBackup.has_value());
  EXPECT_TRUE(notInBackup.error().is(configarchive::ErrInvalidBackupSelection));
  // Mode names are case-sensitive.
  auto badMode = commit(dst, commandsOnly->archive, {"commands"}, "Append", "");
  ASSERT_FALSE(badMode.has_value());
  EXPECT_TRUE(badMode.error().is(configarchive::ErrInvalidBackupSelection));

  model::State full = dst.store->snapshot();
  // A fresh launcher has no commands, so this makes 200. Appending the one from the backup would
  // give 201 and is refused, while replace ends with 1.
  for (int i = 0; i < 200; ++i) full.terminalCommands.push_back({"c" + std::to_string(i), "n", "true", false});
  ASSERT_TRUE(dst.store->replaceState(full).has_value());
  auto overLimit = commit(dst, commandsOnly->archive, {"commands"}, "append", "");
  ASSERT_FALSE(overLimit.has_value());
  EXPECT_TRUE(overLimit.error().is(configarchive::ErrInvalidBackup));
  EXPECT_TRUE(commit(dst, commandsOnly->archive, {"commands"}, "replace", "").has_value());
  EXPECT_EQ(dst.store->snapshot().terminalCommands.size(), 1u);
}

// The order of calls matters here: the wrong attempts come first, and the later successful cancel
// proves that none of them used up the pending import.
TEST(BackupService, PendingImportBelongsToItsTokenCookieAndTime) {
  Launcher src;
  auto exported = src.service->exportArchive({"commands"}, "");
  ASSERT_TRUE(exported.has_value());
  Launcher l;
  auto first = l.service->inspect(exported->archive, "", "cookie-1");
  auto second = l.service->inspect(exported->archive, "", "cookie-1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->token.size(), 43u);
  // The second inspect took the place of the first, so the older token is dead even with the right
  // cookie.
  EXPECT_TRUE(l.service->consume(first->token, "cookie-1").error().is(ErrImportTokenInvalid));
  EXPECT_TRUE(l.service->consume(second->token, "cookie-2").error().is(ErrImportTokenInvalid));
  EXPECT_FALSE(l.service->cancel("wrong", "cookie-1"));
  l.clock->advance(std::chrono::seconds(301));
  // Cancel does not look at the age: 301 seconds on, it still finds and removes the import, and a
  // second call finds nothing.
  EXPECT_TRUE(l.service->cancel(second->token, "cookie-1"));
  EXPECT_FALSE(l.service->cancel(second->token, "cookie-1"));

  auto third = l.service->inspect(exported->archive, "", "cookie-1");
  ASSERT_TRUE(third.has_value());
  l.clock->advance(std::chrono::seconds(301));
  EXPECT_TRUE(l.service->consume(third->token, "cookie-1").error().is(ErrImportTokenInvalid));
  // A lapsed import is gone after the attempt.
  EXPECT_FALSE(l.service->cancel(third->token, "cookie-1"));
}

// Calls the payload check directly with hand-built records, without archives or stores. Each
// builder returns a valid base record, and a case changes just what it is about.
TEST(BackupService, ImportRules) {
  auto desktop = [] {
    configarchive::Desktop d;
    d.sourceId = "a";
    d.name = "n";
    d.address = "10.0.0.1";
    d.username = "u";
    d.route.mode = "direct";
    return d;
  };
  auto sshRecord = [](std::string source, std::string auth, bool saved) {
    configarchive::SSHRecord r;
    r.sourceId = std::move(source);
    r.name = "n";
    r.host = "h";
    r.port = 22;
    r.username = "u";
    r.authType = std::move(auth);
    r.saveSecret = saved;
    r.route.mode = "direct";
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(configarchive::Payload&)> build;
    bool ok;
  };
  const std::vector<Case> cases{
      {"plain desktop", [&](auto& p) { p.desktops.push_back(desktop()); }, true},
      {"saved flag without password",
       [&](auto& p) {
         auto d = desktop();
         d.savePassword = true;
         p.desktops.push_back(d);
       },
       false},
      {"saved key without key", [&](auto& p) { p.ssh.push_back(sshRecord("j", "private_key", true)); }, false},
      {"usable bastion",
       [&](auto& p) {
         auto j = sshRecord("j", "password", true);
         j.password = "pw";
         auto k = sshRecord("k", "password", false);
         k.route.mode = "bastion";
         // Inside a payload, the bastion reference is the other record's source id.
         k.route.bastionEntryId = "j";
         p.ssh = {j, k};
       },
       true},
      {"bastion without saved secret",
       [&](auto& p) {
         // The one difference from the usable case is that the jump record has no saved secret.
         // The entry behind it may lack one in both cases.
         auto j = sshRecord("j", "password", false);
         auto k = sshRecord("k", "password", false);
         k.route.mode = "bastion";
         k.route.bastionEntryId = "j";
         p.ssh = {j, k};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configarchive::Payload p;
    c.build(p);
    auto st = validateImportedPayload(2, p);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().is(configarchive::ErrInvalidBackup));
    }
  }
}

TEST(BackupService, CloseWaitsForRunningWork) {
  Launcher l;
  // Registers one piece of work, which keeps close from finishing until the matching endWork
  // below.
  ASSERT_TRUE(l.service->beginWork());
  std::atomic<bool> closed{false};
  std::atomic<bool> result{false};
  std::thread closer([&] {
    // The limit is generous so that a slow machine does not run into it; a true result means the
    // work ended in time.
    result = l.service->close(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    closed = true;
  });
  // No new work starts once close has begun; wait for that to show.
  while (l.service->beginWork()) l.service->endWork();
  EXPECT_FALSE(closed.load());
  l.service->endWork();
  // The thread uses this function's locals by reference, so it must be joined before they go away
  // and before result is read.
  closer.join();
  EXPECT_TRUE(result.load());
}

}  // namespace
}  // namespace tavix::gateway::backup::testing
