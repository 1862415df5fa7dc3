// The SSH session registry with real connections to a loopback sshd:
// registration, the limit of 8 hosts, statuses, removal and shutdown, and
// the single-use tickets.
#include "gateway/ssh/ssh_session_manager.h"

#include <gtest/gtest.h>

#include "gateway/launcher_fixture.h"
#include "support/asio_run.h"
#include "support/sshd_server.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::SshdServer;

// Fails for any size asked. The ticket test looks for this same text in the error of issueTicket,
// so change both together.
class BrokenRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t) override { return base::failMsg("entropy source broke"); }
};

// The pinned fingerprint is that of the ed25519 key, so the server has to be started with that
// host key type.
model::SSHEntry managedEntry(const SshdServer& server, std::string id) {
  model::SSHEntry e;
  e.id = std::move(id);
  e.host = "127.0.0.1";
  e.port = server.port();
  e.username = SshdServer::kUser;
  e.authType = "password";
  e.hostKeyFingerprint = server.fingerprint("ed25519");
  return e;
}

// Returns null after recording a failure. EXPECT is used because a fatal ASSERT can't stand in a
// function that returns a value, so the caller has to check the pointer.
std::shared_ptr<sshclient::Client> connectTo(testsupport::IoRunner& io, const model::SSHEntry& e) {
  sshclient::ConnectOptions o;
  o.entry = e;
  o.deadline = route::deadlineIn(25s);
  sshclient::Secrets s{sshclient::SecretText(SshdServer::password()), {}, {}};
  auto got = io.run(sshclient::connectWithOptions(std::move(s), std::move(o)));
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got ? got->client : nullptr;
}

TEST(SSHSessionManager, HoldsAtMostEightHostsAndRecordsEachStatus) {
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready()) << server.error();
  testsupport::IoRunner io;
  auto clock = std::make_shared<testing::ManualClock>();
  auto registry = std::make_shared<SSHSessionManager>(clock, std::make_shared<base::SystemRandom>());

  EXPECT_EQ(registry->status("e0").state, "unknown");
  std::vector<std::shared_ptr<sshclient::Client>> clients;
  // Nine live connections against a limit of eight: e0 to e7 fill the registry, and e8 is left
  // over to be refused first and admitted later.
  for (int i = 0; i < 9; ++i) {
    clients.push_back(connectTo(io, managedEntry(server, "e" + std::to_string(i))));
    ASSERT_NE(clients.back(), nullptr);
  }
  // Latencies rise by 1.5 ms from one host to the next, so a mixed-up status would show: e2 gets
  // 1500 us * 3 = 4.5 ms and e3 gets 1500 us * 4 = 6 ms.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(registry->addWithRoute(clients[i], 1500us * (i + 1), "route-" + std::to_string(i),
                                       managedEntry(server, "e" + std::to_string(i))));
  }
  EXPECT_EQ(registry->count(), 8u);
  const model::SSHStatus st = registry->status("e2");
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.latencyMs, 4);  // 4.5 ms, truncated
  EXPECT_EQ(st.fingerprint, server.fingerprint("ed25519"));
  EXPECT_EQ(st.checkedAt, clock->now());
  EXPECT_EQ(registry->active("e2")->routeFingerprint, "route-2");

  auto ninth = registry->addWithRoute(clients[8], 1ms, "r", managedEntry(server, "e8"));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_TRUE(ninth.error().is(kErrSSHCapacity));
  EXPECT_EQ(ninth.error().message(), "同时最多保持 8 台 SSH 主机连接；SSH 条目保存数量不限");
  EXPECT_TRUE(clients[8]->alive());  // the caller closes it

  // The same entry again: the first session stays, the newcomer is closed.
  auto again = connectTo(io, managedEntry(server, "e0"));
  // The call succeeds for a duplicate id although its client isn't kept; a caller that goes on
  // needs the one from active(), here still clients[0].
  ASSERT_TRUE(registry->addWithRoute(again, 9ms, "other", managedEntry(server, "e0")));
  EXPECT_FALSE(again->alive());
  EXPECT_EQ(registry->active("e0")->client, clients[0]);
  EXPECT_EQ(registry->count(), 8u);

  clock->advance(5s);
  auto removed = registry->remove("e3");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(clients[3]->alive());
  const model::SSHStatus gone = registry->status("e3");
  EXPECT_EQ(gone.state, "disconnected");
  // The 6 ms measured at registration outlast the removal; state and check time are what change.
  EXPECT_EQ(gone.latencyMs, 6);
  EXPECT_EQ(gone.checkedAt, clock->now());
  EXPECT_FALSE(registry->remove("e3").has_value());
  EXPECT_FALSE(registry->active("e3").has_value());

  // e3 gave up its place, and the refused client was left open, so the same connection now fits as
  // the eighth.
  ASSERT_TRUE(registry->addWithRoute(clients[8], 1ms, "r", managedEntry(server, "e8")));
  EXPECT_EQ(registry->count(), 8u);

  // Unlike remove(), closeAll() leaves the recorded statuses alone: the clients are closed and the
  // count drops to 0, yet e1 reads as it did before.
  const auto before = registry->status("e1");
  registry->closeAll();
  EXPECT_EQ(registry->count(), 0u);
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8}) EXPECT_FALSE(clients[i]->alive()) << i;
  const auto after = registry->status("e1");
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.checkedAt, before.checkedAt);
}

TEST(SSHSessionManager, TicketsServeOnceForTheirCookieWithinAMinute) {
  auto clock = std::make_shared<testing::ManualClock>();
  SSHSessionManager registry(clock, std::make_shared<base::SystemRandom>());

  auto t = registry.issueTicket("cookie-a", "entry-1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 32u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(registry.consumeTicket(*t, "cookie-a"), "entry-1");
  EXPECT_EQ(registry.consumeTicket(*t, "cookie-a"), std::nullopt);  // used once already

  auto wrongCookie = registry.issueTicket("cookie-a", "entry-1");
  EXPECT_EQ(registry.consumeTicket(*wrongCookie, "cookie-b"), std::nullopt);
  EXPECT_EQ(registry.consumeTicket(*wrongCookie, "cookie-a"), std::nullopt);  // gone with the failed try

  // Two empty cookies are equal as strings, yet they must not match, or a request without a cookie
  // could redeem a ticket.
  auto emptyCookie = registry.issueTicket("", "entry-1");
  EXPECT_EQ(registry.consumeTicket(*emptyCookie, ""), std::nullopt);

  // Both tickets start at the same instant, so one can be tried at exactly 60 s and the other 1 ms
  // later. A single ticket wouldn't do, as the first try uses it up.
  auto atLimit = registry.issueTicket("cookie-a", "entry-2");
  auto late = registry.issueTicket("cookie-a", "entry-3");
  clock->advance(60s);
  EXPECT_EQ(registry.consumeTicket(*atLimit, "cookie-a"), "entry-2");  // not after its expiry yet
  clock->advance(1ms);
  EXPECT_EQ(registry.consumeTicket(*late, "cookie-a"), std::nullopt);

  // A failing random source has to surface as an error, not as a guessable ticket.
  SSHSessionManager broken(clock, std::make_shared<BrokenRandom>());
  auto failed = broken.issueTicket("cookie-a", "entry-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("entropy source broke"), std::string::npos);
}

}  // namespace
}  // namespace tavix::gateway
