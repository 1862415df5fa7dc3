// The SSH area as the server wires it: the ticket behind the launcher's
// lock and bound to the cookie value that unlocks it, the terminal socket's
// own checks, dropping one entry's session, and shutdown ending them all.
#include "gateway/ssh/ssh_service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "gateway/launcher_fixture.h"
#include "store/host_keys.h"
#include "support/asio_run.h"
#include "support/sshd_server.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::SshdServer;

// Drives the SSH service and its session manager, partly through raw HTTP requests to the launcher
// and partly by direct calls. Tests that need a live session start an sshd, describe it as an
// entry and register a real connection under that entry's id, which later lookups, tickets and
// resets use as their key. The connection has to be registered before any of those steps. The last
// test dials nothing and works on the stored record alone.
model::SSHEntry entryNamed(const SshdServer& server, std::string id) {
  model::SSHEntry e;
  e.id = std::move(id);
  e.host = "127.0.0.1";
  e.port = server.port();
  e.username = SshdServer::kUser;
  e.authType = "password";
  // Each sshd in these tests is started with an ed25519 key only, so this is the fingerprint of
  // the key it presents.
  e.hostKeyFingerprint = server.fingerprint("ed25519");
  return e;
}

// Opens a real connection to the entry and registers it.
void connectEntry(testsupport::IoRunner& io, SSHSessionManager& sessions, const model::SSHEntry& e) {
  sshclient::ConnectOptions o;
  o.entry = e;
  o.deadline = route::deadlineIn(25s);
  sshclient::Secrets s{sshclient::SecretText(SshdServer::password()), {}, {}};
  auto got = io.run(sshclient::connectWithOptions(std::move(s), std::move(o)));
  // A failed ASSERT leaves only this helper, not the test that called it, so callers still check
  // for the session they need.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(sessions.addWithRoute(got->client, got->latency, "direct", e));
}

// Writes the request text by hand so that a test controls the exact Cookie header, including two
// cookies of the same name and their order. Each call opens a connection of its own.
struct Call {
  testing::LauncherFixture& f;
  testing::Reply operator()(std::string_view method, std::string_view path, const std::string& cookies,
                            bool upgrade = false, std::string_view body = "") {
    std::string req = std::string(method) + " /api" + std::string(path) + " HTTP/1.1\r\nHost: " + f.appHost() +
                      "\r\nOrigin: http://" + f.appHost() + "\r\n";
    // These headers make the GET a WebSocket handshake; the same path without them is answered
    // with websocket_required.
    if (upgrade) {
      req +=
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    // An empty string leaves the header out altogether, which stands for a browser that holds no
    // cookie.
    if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    testing::RawClient client(f.port());
    return client.roundTrip(req);
  }
};

// Gives "" when the body is not JSON or carries no code, so a wrong reply shows up as a failed
// comparison.
std::string errorCode(const testing::Reply& r) {
  auto body = base::parseJson(r.msg.body());
  return body ? (*body).value("code", "") : "";
}

TEST(SSHService, TicketsSitBehindTheLockAndBindToTheUnlockingCookie) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  testsupport::IoRunner io;
  testing::LauncherFixture f;
  SSHSessionManager& sessions = f.server().ssh().sessions();
  // Tickets are for stored entries; only the first is connected.
  const std::string e1(32, '1'), e2(32, '2');
  for (const auto& id : {e1, e2}) {
    model::SSHEntry stored = entryNamed(sshd, id);
    stored.name = "entry " + id.substr(0, 1);
    ASSERT_TRUE(f.store().createSSHEntry(stored));
  }
  // Registered with the manager directly, so the session is live before the launcher has a PIN and
  // the refusals below come from the lock, not from a missing connection.
  connectEntry(io, sessions, entryNamed(sshd, e1));
  Call call{f};

  const std::string planted = "tavix_launcher_session=planted-by-another-page";
  EXPECT_EQ(call("POST", "/ssh/entries/" + e1 + "/ticket", "").status, 401);
  EXPECT_EQ(errorCode(call("GET", "/ssh/ws?ticket=x", planted, true)), "locked");

  auto done = call("POST", "/pin/setup", "", false, R"({"pin":"123456","confirm":"123456"})");
  ASSERT_EQ(done.status, 200) << done.msg.body();
  const std::string set = done.header("Set-Cookie");
  // Keeps the name=value pair and drops the attributes: "a=b; Path=/" gives "a=b", and the next
  // line takes "b" from it.
  const std::string session = set.substr(0, set.find(';'));
  const std::string value = session.substr(session.find('=') + 1);
  // A page that plants a cookie of the same name sends it first.
  const std::string both = planted + "; " + session;

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    bool upgrade;
    int status;
    std::string code;
  };
  // The rows tell apart refusals that look alike: an entry that is stored but not connected is a
  // 409, one that is not stored is a 404, and a known path with the wrong method is a plain
  // not_found. All are sent unlocked, so none can be answered by the lock.
  const Case cases[] = {
      {"entry not connected", "POST", "/ssh/entries/" + e2 + "/ticket", false, 409, "ssh_not_connected"},
      {"ticket with a GET", "GET", "/ssh/entries/" + e1 + "/ticket", false, 404, "not_found"},
      {"no such endpoint", "POST", "/ssh/entries/" + e1 + "/tickets", false, 404, "not_found"},
      {"empty id", "POST", "/ssh/entries//ticket", false, 404, "ssh_entry_not_found"},
      {"entry not stored", "POST", "/ssh/entries/e3/ticket", false, 404, "ssh_entry_not_found"},
      {"terminal without upgrade", "GET", "/ssh/ws?ticket=x", false, 400, "websocket_required"},
      {"terminal with an unknown ticket", "GET", "/ssh/ws?ticket=x", true, 401, "invalid_ticket"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, both, c.upgrade);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.msg.body();
    EXPECT_EQ(errorCode(r), c.code) << c.name;
  }

  // Sends the planted cookie first, so the ticket must be bound to the value that unlocked the
  // launcher and not to the first one found. A failure returns "", which the callers assert
  // against.
  auto ticketFor = [&] {
    auto r = call("POST", "/ssh/entries/" + e1 + "/ticket", both);
    EXPECT_EQ(r.status, 200) << r.msg.body();
    auto parsed = base::parseJson(r.msg.body());
    return parsed ? (*parsed)["data"].value("ticket", "") : std::string();
  };
  const std::string first = ticketFor();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(sessions.consumeTicket(first, value), e1);
  // A fresh ticket is needed here: the first has been consumed, and a refusal of it would say
  // nothing about the cookie value.
  const std::string second = ticketFor();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(sessions.consumeTicket(second, "planted-by-another-page"), std::nullopt);

  // Shutdown ends the live connection.
  ASSERT_TRUE(f.stop());
  // The manager is still read after the stop, so stopping must empty it without destroying it.
  EXPECT_EQ(sessions.count(), 0u);
  EXPECT_EQ(sessions.active(e1), std::nullopt);
}

TEST(SSHService, ResettingAnEntryDropsOnlyItsSessionAndSystemInfo) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  testsupport::IoRunner io;
  testing::LauncherFixture f;
  SshService& ssh = f.server().ssh();
  // These ids are never stored; sessions and system info are looked up by id alone. Both entries
  // get the same setup, so any difference afterwards comes from the reset.
  for (const char* id : {"e1", "e2"}) {
    connectEntry(io, ssh.sessions(), entryNamed(sshd, id));
    model::SSHSystemInfo info;
    info.osName = std::string("os of ") + id;
    ssh.sessions().setSystemInfo(id, info);
  }

  ssh.resetEntry("e1");
  EXPECT_FALSE(ssh.sessions().active("e1").has_value());
  EXPECT_FALSE(ssh.sessions().systemInfo("e1").has_value());
  EXPECT_EQ(ssh.sessions().status("e1").state, "disconnected");
  ASSERT_TRUE(ssh.sessions().active("e2").has_value());
  ASSERT_TRUE(ssh.sessions().systemInfo("e2").has_value());
  EXPECT_EQ(ssh.sessions().systemInfo("e2")->osName, "os of e2");
  // An entry without a session is nothing to drop.
  ssh.resetEntry("e3");
  EXPECT_EQ(ssh.sessions().count(), 1u);
  // Ends the session of e2 while the sshd and the io runner still exist.
  ssh.closeAll();
}

TEST(SSHService, DroppedConnectionsAreClosedByTheCloserNotTheCaller) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  testsupport::IoRunner io;
  // Declared before the manager because the closer captures it by reference, and locals are
  // destroyed in reverse order.
  std::vector<std::shared_ptr<sshclient::Client>> handed;
  // This closer only collects the clients, so one that is found closed later was closed by the
  // manager itself.
  SSHSessionManager sessions(std::make_shared<base::SystemClock>(), std::make_shared<base::SystemRandom>(),
                             [&](std::shared_ptr<sshclient::Client> c) { handed.push_back(std::move(c)); });
  const model::SSHEntry e = entryNamed(sshd, "e1");
  connectEntry(io, sessions, e);
  // A second connection of the same entry and then the registered one go
  // to the closer; neither is closed on the caller's thread.
  connectEntry(io, sessions, e);
  // Adding a second connection still succeeds for the caller, yet exactly one client is handed
  // over and one stays registered.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0]->alive());
  ASSERT_TRUE(sessions.remove("e1"));
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_TRUE(handed[1]->alive());
  EXPECT_NE(handed[0], handed[1]);
  // The test now does the closer's work, which also shows that the clients were still usable when
  // handed over.
  for (auto& c : handed) {
    c->close();
    EXPECT_FALSE(c->alive());
  }
}

// An edit carries the entry as it was read when the request began; a host
// key trusted meanwhile must survive it unless the edit changes the address.
TEST(SSHService, AnEditKeepsAKeyTrustedWhileItRan) {
  struct Case {
    const char* name;
    int64_t port;
    // The fingerprint stored after the edit; empty means the trusted key was dropped.
    const char* expected;
  };
  // The entry is created with port 22, so the first row submits an unchanged port and keeps the
  // key, while 2222 is a new address whose key is not yet known.
  const Case cases[] = {
      {"note only", 22, "SHA256:trusted-meanwhile"},
      {"another port", 2222, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::IoRunner io;
    testing::LauncherFixture f;
    model::SSHEntry e;
    e.name = "web";
    e.host = "127.0.0.1";
    e.port = 22;
    e.username = "ops";
    e.authType = "password";
    auto created = f.store().createSSHEntry(e);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // Taken before the key is trusted, so this copy has no fingerprint. Passing it to updateEntry
    // below plays the part of a request that began earlier; writing its fields back blindly would
    // erase the key.
    const model::SSHEntry readBefore = *created;
    ASSERT_TRUE(store::trustSSHHostKey(f.store(), readBefore.id, "SHA256:trusted-meanwhile").has_value());

    SSHEntryInput input;
    input.note = "edited";
    input.port = c.port;
    auto updated = io.run(f.server().ssh().records().updateEntry(readBefore, input));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    // Read back from the store, since the rule concerns what was saved and not what the update
    // returned.
    auto stored = f.store().sshEntry(readBefore.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->note, "edited");
    EXPECT_EQ(stored->hostKeyFingerprint, c.expected);
  }
}

}  // namespace
}  // namespace tavix::gateway
