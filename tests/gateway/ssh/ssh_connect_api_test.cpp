// Connect, test and host-key trust over HTTP against real sshd instances:
// the host-key questions and their answers, refused credentials of the
// target and of a bastion, the limit of eight hosts, reuse of a live
// session, the system summary that comes with a connect, pings of the
// list, and the launcher's route change reaching inheriting entries.
#include <gtest/gtest.h>

#include "gateway/ssh/ssh_api_fixture.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using testing::ApiReply;
using testing::sshdEntry;
using testing::SSHLauncher;
using testsupport::SshdServer;

// Walks entries through connects, pins and edits against live sshd servers, checking each HTTP
// reply together with its side effects. A test starts its own sshd and launcher, creates entries
// through the API and then sends requests whose order matters, because pins, sessions and saved
// passwords carry over from one to the next. Side effects are read behind the API: from the
// session registry, from the store and from the sshd's count of connections, which shows whether a
// refusal came before or after dialling. This first test takes one entry from no pin to a wrong
// pin, the right pin, a session and a disconnect.
TEST(SSHConnectApi, HostKeyQuestionsTrustAndReplace) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  const std::string id = f.create(sshdEntry(sshd, "host", false));
  const std::string real = sshd.fingerprint("ed25519");

  // No body is needed: the password saved by create() is used. The key is still unpinned, so the
  // connect ends in a question.
  ApiReply unknown = f.call("POST", "/ssh/entries/" + id + "/connect");
  ASSERT_EQ(unknown.status, 409) << unknown.text;
  EXPECT_EQ(unknown.code(), "host_key_unknown");
  EXPECT_EQ(unknown.error(), "首次连接需要确认 SSH 主机指纹：" + real);
  EXPECT_EQ(unknown.body["detail"]["fingerprint"], real);
  // Empty because nothing is pinned yet; on a mismatch this field carries the stored pin instead.
  EXPECT_EQ(unknown.body["detail"]["expected"], "");
  EXPECT_EQ(unknown.body["detail"]["role"], "target");

  // The prefix alone is a fingerprint to pin, and the wrong one.
  ApiReply prefix = f.call("POST", "/ssh/entries/" + id + "/trust-host-key", {{"fingerprint", "SHA256:"}});
  // A first pin needs neither "expected" nor "replace_existing", since there is nothing to
  // overwrite.
  ASSERT_EQ(prefix.status, 200) << prefix.text;
  ApiReply changed = f.call("POST", "/ssh/entries/" + id + "/connect");
  ASSERT_EQ(changed.status, 409);
  EXPECT_EQ(changed.code(), "host_key_mismatch");
  EXPECT_EQ(changed.body["detail"]["fingerprint"], real);
  EXPECT_EQ(changed.body["detail"]["expected"], "SHA256:");

  // Once a pin exists, a different fingerprint without replace_existing is refused even if it is
  // the server's real one. The code equals that of a failed connect, but no detail comes with it.
  ApiReply refused = f.call("POST", "/ssh/entries/" + id + "/trust-host-key", {{"fingerprint", real}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code(), "host_key_mismatch");
  EXPECT_FALSE(refused.body.contains("detail"));
  // A replacement must name the pin it replaces. "SHA256:other" is not the stored "SHA256:", so it
  // is refused, and the reply's "expected" holds the stored pin, not the one the caller sent.
  ApiReply stale = f.call("POST", "/ssh/entries/" + id + "/trust-host-key",
                          {{"fingerprint", real}, {"expected", "SHA256:other"}, {"replace_existing", true}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["detail"]["expected"], "SHA256:");
  EXPECT_EQ(stale.body["detail"]["fingerprint"], real);
  // Now "expected" equals the stored pin, so the swap goes through.
  ApiReply replaced = f.call("POST", "/ssh/entries/" + id + "/trust-host-key",
                             {{"fingerprint", real}, {"expected", "SHA256:"}, {"replace_existing", true}});
  ASSERT_EQ(replaced.status, 200) << replaced.text;
  EXPECT_EQ(replaced.data()["host_key_fingerprint"], real);

  ApiReply connected = f.call("POST", "/ssh/entries/" + id + "/connect");
  ASSERT_EQ(connected.status, 200) << connected.text;
  EXPECT_EQ(connected.data()["fingerprint"], real);
  EXPECT_EQ(connected.data()["entry_id"], id);
  EXPECT_TRUE(connected.data()["active"].get<bool>());
  EXPECT_EQ(connected.data()["active_count"], 1);
  EXPECT_EQ(connected.data()["entry"]["status"]["state"], "connected");
  // The summary came with the connect and was kept.
  EXPECT_EQ(connected.data()["entry"]["system"]["os_name"], "Debian 12");
  // Read from the store as well, because the reply alone would not show that the summary was
  // saved.
  ASSERT_TRUE(f.store->sshSystemInfo(id));
  EXPECT_EQ(f.store->sshSystemInfo(id)->osName, "Debian 12");

  // Connecting again reuses the session.
  ApiReply again = f.call("POST", "/ssh/entries/" + id + "/connect", {{"password", "not-even-tried"}});
  // A wrong password can succeed only because the live session is returned without a new login.
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.data()["active_count"], 1);
  // The trust-host-key calls add nothing to the count, so they pin without dialling.
  EXPECT_EQ(sshd.connectionsSeen(), 3);  // two host-key questions, one session

  ApiReply gone = f.call("POST", "/ssh/entries/" + id + "/disconnect");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(f.server->ssh().sessions().count(), 0u);
  ApiReply listed = f.call("GET", "/ssh/entries");
  EXPECT_EQ(listed.data()["entries"][0]["status"]["state"], "disconnected");
  // The summary outlives the session: the state changes to disconnected while the system data
  // stays in the list.
  EXPECT_EQ(listed.data()["entries"][0]["system"]["os_name"], "Debian 12");
}

// Each stage of a connect has its own code, so a client can tell a target's refused password from
// a bastion's, and both from a credential that was never there.
TEST(SSHConnectApi, RefusedCredentialsAreTypedPerHop) {
  SshdServer target({.hostKeyTypes = {"ed25519"}});
  // Forwarding is enabled on the bastion alone, since the connection to the target is tunnelled
  // through it.
  SshdServer bastion({.hostKeyTypes = {"ed25519"}, .allowTcpForwarding = true});
  ASSERT_TRUE(target.ready()) << target.error();
  ASSERT_TRUE(bastion.ready()) << bastion.error();
  SSHLauncher f;

  base::Json wrong = sshdEntry(target, "target");
  // The entry is pinned, so the connect gets past the host key and fails at the password.
  wrong["password"] = "wrong password";
  const std::string targetId = f.create(wrong);
  ApiReply denied = f.call("POST", "/ssh/entries/" + targetId + "/connect");
  EXPECT_EQ(denied.status, 401) << denied.text;
  EXPECT_EQ(denied.code(), "ssh_auth_failed");
  EXPECT_EQ(denied.error(), "SSH 认证失败，请检查用户名、密码或私钥");

  // Nothing typed and nothing saved: refused before any dial.
  const int dials = target.connectionsSeen();
  base::Json bare = sshdEntry(target, "bare");
  // save_secret stays true here; creating the entry still succeeds without a password.
  bare.erase("password");
  const std::string bareId = f.create(bare);
  ApiReply empty = f.call("POST", "/ssh/entries/" + bareId + "/connect");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.code(), "ssh_connect_failed");
  EXPECT_EQ(empty.error(), "SSH 密码不能为空");
  // The detail is present but blank, as no server was reached that could show a key.
  EXPECT_EQ(empty.body["detail"]["fingerprint"], "");
  EXPECT_EQ(target.connectionsSeen(), dials);

  // A bastion whose saved password is refused: its own code, naming it.
  base::Json hop = sshdEntry(bastion, "跳板一号");
  hop["password"] = "wrong bastion password";
  const std::string hopId = f.create(hop);
  // The target's own password is correct here, so a refused login can only come from the hop.
  base::Json through = sshdEntry(target, "through");
  through["route"] = {{"mode", "bastion"}, {"bastion_entry_id", hopId}};
  const std::string throughId = f.create(through);
  ApiReply hopDenied = f.call("POST", "/ssh/entries/" + throughId + "/connect");
  EXPECT_EQ(hopDenied.status, 401) << hopDenied.text;
  EXPECT_EQ(hopDenied.code(), "ssh_bastion_auth_failed");
  EXPECT_NE(hopDenied.error().find("跳板一号"), std::string::npos);

  // Its host key question names the hop and the entry to pin it on.
  ASSERT_EQ(
      f.call(
           "POST", "/ssh/entries/" + hopId + "/trust-host-key",
           {{"fingerprint", "SHA256:stale"}, {"expected", bastion.fingerprint("ed25519")}, {"replace_existing", true}})
          .status,
      200);
  // The hop's saved password is still wrong, yet the reply is 409 and not 401: the host key is
  // checked before the password is used.
  ApiReply question = f.call("POST", "/ssh/entries/" + throughId + "/connect");
  EXPECT_EQ(question.status, 409);
  EXPECT_EQ(question.code(), "host_key_mismatch");
  EXPECT_EQ(question.body["detail"]["role"], "bastion");
  // The id is the hop's, not that of the entry being connected; trusting a key on "through" would
  // not change the hop's pin.
  EXPECT_EQ(question.body["detail"]["entry_id"], hopId);
  EXPECT_EQ(question.body["detail"]["fingerprint"], bastion.fingerprint("ed25519"));

  // A bastion whose saved credential is gone is refused before any dial.
  ASSERT_TRUE(f.sshSecrets->Delete(hopId));
  // The secret was removed behind the API's back, so the hop's entry still exists and only its
  // credential is missing.
  const int bastionDials = bastion.connectionsSeen();
  ApiReply missing = f.call("POST", "/ssh/entries/" + throughId + "/connect");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.code(), "bastion_secret_missing");
  EXPECT_EQ(bastion.connectionsSeen(), bastionDials);
}

// The limit counts connected entries, not machines: all nine entries point at the same sshd.
TEST(SSHConnectApi, EightHostsAtOnceAndTheNinthIsRefused) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  std::vector<std::string> ids;
  // Creating the ninth entry succeeds, because only live connections are limited.
  for (int i = 0; i < 9; ++i) ids.push_back(f.create(sshdEntry(sshd, "host " + std::to_string(i))));
  for (int i = 0; i < 8; ++i) {
    ApiReply r = f.call("POST", "/ssh/entries/" + ids[i] + "/connect");
    ASSERT_EQ(r.status, 200) << i << ": " << r.text;
    // The count includes the session just opened: 1 for i = 0, up to 8 for i = 7.
    EXPECT_EQ(r.data()["active_count"], i + 1);
  }
  ApiReply ninth = f.call("POST", "/ssh/entries/" + ids[8] + "/connect");
  EXPECT_EQ(ninth.status, 409) << ninth.text;
  EXPECT_EQ(ninth.code(), "ssh_capacity");
  EXPECT_EQ(ninth.error(), "同时最多保持 8 台 SSH 主机连接；SSH 条目保存数量不限");
  // The refused connect neither added a session nor pushed out an older one.
  EXPECT_EQ(f.server->ssh().sessions().count(), 8u);
  // An already connected entry does not count twice.
  ApiReply again = f.call("POST", "/ssh/entries/" + ids[0] + "/connect");
  // Reuse is accepted even at the full limit, where a ninth entry is turned away.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["active_count"], 8);

  ApiReply listed = f.call("GET", "/ssh/entries?refresh=1");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.data()["active_count"], 8);
  for (const auto& v : listed.data()["entries"]) {
    // The default of 0 makes a missing ping fail. Even a fast loopback answer has to be reported
    // as at least 1 ms.
    EXPECT_GE(v.value("ping_ms", 0), 1) << v.dump();
    // Expects true for the eight connected entries and false, or no field at all, for the ninth.
    EXPECT_EQ(v.value("active", false), v["id"] != ids[8]);
  }
}

// One launcher carries three sessions: one direct, one through that entry as a bastion, and one
// that inherits the launcher's route. Each change below should end just the sessions that depend
// on it.
TEST(SSHConnectApi, EditsThatMoveTheConnectionDropItsSession) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}, .allowTcpForwarding = true});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  const std::string hop = f.create(sshdEntry(sshd, "hop"));
  base::Json through = sshdEntry(sshd, "through");
  through["route"] = {{"mode", "bastion"}, {"bastion_entry_id", hop}};
  const std::string user = f.create(through);
  // The lambda runs at once, so the body can be given its route inside the call.
  const std::string inherit = f.create([&] {
    base::Json b = sshdEntry(sshd, "inherit");
    b["route"] = {{"mode", "inherit"}};
    return b;
  }());
  // All three must be up first, or the later checks for a dropped session would pass without
  // proving anything.
  for (const auto& id : {hop, user, inherit})
    ASSERT_EQ(f.call("POST", "/ssh/entries/" + id + "/connect").status, 200) << id;
  // Bound by reference, so each active() call below sees the registry as it is after the latest
  // edit.
  auto& sessions = f.server->ssh().sessions();

  // A new name keeps the entry's own session, but not those through it.
  ASSERT_EQ(f.call("PUT", "/ssh/entries/" + hop, {{"name", "hop 2"}}).status, 200);
  EXPECT_TRUE(sessions.active(hop));
  EXPECT_FALSE(sessions.active(user));
  EXPECT_TRUE(sessions.active(inherit));

  // The launcher's route change reaches the inheriting entry only.
  ApiReply prefs =
      f.call("PUT", "/preferences",
             {{"auto_lock_minutes", 15},
              {"start_minimized", false},
              {"close_to_tray", true},
              {"route", {{"mode", "proxy"}, {"proxy", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 9}}}}}});
  ASSERT_EQ(prefs.status, 200) << prefs.text;
  EXPECT_FALSE(sessions.active(inherit));
  // The hop names no route and so is direct, which the launcher's proxy setting does not touch.
  EXPECT_TRUE(sessions.active(hop));

  // Another port moves the connection: session and pinned key go.
  ApiReply moved = f.call("PUT", "/ssh/entries/" + hop, {{"port", 2}});
  ASSERT_EQ(moved.status, 200);
  // The pin was for the server at the old port. The field is left out of the reply, not sent
  // empty.
  EXPECT_FALSE(moved.data().contains("host_key_fingerprint"));
  EXPECT_FALSE(sessions.active(hop));

  // Still used as a bastion: it stays.
  ApiReply inUse = f.call("DELETE", "/ssh/entries/" + hop);
  // The route stored in "through" is what counts: its session ended at the rename, yet the hop
  // still cannot be deleted.
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(inUse.code(), "ssh_entry_in_use");
  EXPECT_TRUE(f.store->sshEntry(hop));
}

// A connect must not fail, or lose known data, because the host answers the summary commands too
// slowly.
TEST(SSHConnectApi, ASlowHostKeepsItsEarlierSummaryInTheList) {
  // ForceCommand replaces whatever command a client runs with a long sleep, so the login works but
  // no summary arrives in time.
  SshdServer sshd({.hostKeyTypes = {"ed25519"}, .extraConfig = {"ForceCommand sleep 600"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  // Set before the connect, which would otherwise wait for the normal limit on a host that never
  // answers.
  f.server->ssh().systemInfo().setSystemInfoLimit(1500ms);
  const std::string id = f.create(sshdEntry(sshd, "slow"));
  // Written straight to the store to stand for a summary from an earlier connect. Its "Debian 11"
  // differs from the "Debian 12" collected elsewhere, so the two cannot be confused.
  model::SSHSystemInfo earlier;
  earlier.osName = "Debian 11";
  earlier.collectedAt = base::Time::fromUnix(1'700'000'000);
  ASSERT_TRUE(f.store->setSSHSystemInfo(id, earlier));

  ApiReply connected = f.call("POST", "/ssh/entries/" + id + "/connect");
  ASSERT_EQ(connected.status, 200) << connected.text;
  EXPECT_EQ(connected.data()["entry"]["system"]["os_name"], "Debian 11");
  // The session holds the failed attempt with its error, while the store and the reply keep the
  // older summary.
  auto live = f.server->ssh().sessions().systemInfo(id);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->error, "context deadline exceeded");
  EXPECT_EQ(f.store->sshSystemInfo(id)->osName, "Debian 11");
}

// A test does a full login with a given key, but must leave no session, no pin and no changed
// file.
TEST(SSHConnectApi, TestConnectsOnceAndKeepsNothing) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  // Left unpinned, so a fingerprint written by the test would show up as a changed file.
  const std::string id = f.create(sshdEntry(sshd, "saved", false));
  const auto before = f.files();
  // The stored entry's saved password and the key accepted for this test.
  ApiReply tested =
      f.call("POST", "/ssh/entries/test", {{"entry_id", id}, {"accept_fingerprint", sshd.fingerprint("ed25519")}});
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_TRUE(tested.data()["connected"].get<bool>());
  EXPECT_EQ(tested.data()["fingerprint"], sshd.fingerprint("ed25519"));
  EXPECT_EQ(f.server->ssh().sessions().count(), 0u);
  // Equal bytes show that the accepted key served this one login and was not pinned on the entry.
  EXPECT_EQ(f.files(), before);
  // An unknown entry id is a new entry: nothing saved to use.
  ApiReply fresh = f.call("POST", "/ssh/entries/test",
                          {{"entry_id", std::string(32, 'f')},
                           {"name", "n"},
                           {"host", "127.0.0.1"},
                           {"port", sshd.port()},
                           {"username", SshdServer::kUser},
                           {"accept_fingerprint", sshd.fingerprint("ed25519")}});
  // The sshd would accept the right password, but none was given and the id matches no stored
  // entry to take one from.
  EXPECT_EQ(fresh.status, 502);
  EXPECT_EQ(fresh.error(), "SSH 密码不能为空");

  // Pings: a closed port reports its error, a bastion route no traffic.
  base::Json closed = sshdEntry(sshd, "closed");
  closed["port"] = 1;
  f.create(closed);
  base::Json through = sshdEntry(sshd, "through");
  through["route"] = {{"mode", "bastion"}, {"bastion_entry_id", id}};
  f.create(through);
  // The refresh covers the direct "saved" entry, one with a closed port, and one routed through a
  // bastion, each with its own expected result.
  ApiReply listed = f.call("GET", "/ssh/entries?refresh=1");
  ASSERT_EQ(listed.status, 200);
  // Entries are told apart by name, so the check does not depend on list order.
  for (const auto& v : listed.data()["entries"]) {
    SCOPED_TRACE(v.dump());
    if (v["name"] == "closed") {
      EXPECT_FALSE(v.value("ping_error", "").empty());
    } else if (v["name"] == "through") {
      // A fixed message takes the place of a probe, because the target is reached only from the
      // hop.
      EXPECT_EQ(v.value("ping_error", ""), "SSH 跳板机连接需要先建立会话，不能只做 TCP 探测");
    } else {
      EXPECT_GE(v.value("ping_ms", 0), 1);
    }
  }
}

}  // namespace
}  // namespace tavix::gateway
