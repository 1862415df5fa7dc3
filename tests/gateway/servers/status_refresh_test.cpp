// Server statuses and their refresh against the fake remote instance: when
// a refresh is queued, what it finds (probe, ping, figures from a workspace
// session or a metric session), and how a rejected saved password stops it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/servers/ping.h"
#include "gateway/servers/signin_fixture.h"
#include "gateway/servers/status_refresh.h"
#include "support/proxy_peers.h"

namespace tavix::gateway::testing {
namespace {

// Tests drive refreshes through dashboard polls, the API or the refresh service itself, then wait
// for settled before they look at statuses or counters. Time moves by advancing the launcher's
// clock, so intervals pass without real waiting.
class StatusTest : public SignInTest {
 protected:
  // A server the background refresh looks after. Saving it through the API
  // would start a refresh at once; it is switched on in the store instead,
  // so that nothing runs before the test asks.
  std::string addWatched(Json extra = Json::object()) {
    // Values in extra replace these, and addServer fills in the rest. The metrics switch is the
    // exception: the store update below turns it on whatever extra says.
    Json body = {{"check_interval_seconds", 30}, {"background_metrics", false}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    const std::string id = addServer(body);
    EXPECT_TRUE(app.store->updateServer(id, [](model::Server& s) -> base::Status {
      s.backgroundMetrics = true;
      return {};
    }));
    return id;
  }
  int overviews() { return fake.count("GET /@admin/api/system/overview"); }
  ApiReply dashboard() { return app.call("GET", "/dashboard"); }
  model::ServerStatus statusOf(const std::string& id) { return app.server->servers().statuses().status(id); }
  // The refresh has told its result and let go of the server's refresh
  // lock (the status is set a moment before the lock is released).
  bool settled(const std::string& id) {
    // A zero checkedAt means nothing was ever queued or found. The time is already set when a
    // refresh is queued, so it says little alone; the refreshing flag and the lock have to be
    // checked too.
    auto st = statusOf(id);
    return !st.checkedAt.isZero() && !st.refreshing &&
           !app.server->servers().statusRefresh().refreshMutex(id)->locked();
  }
  ApiReply refresh(const std::string& id) { return app.call("POST", "/servers/" + id + "/refresh"); }
};

TEST_F(StatusTest, BackgroundRefreshIsQueuedOnlyWhenDue) {
  const std::string id = addWatched();
  // The cases change copies of this record and hand them to maybeRefresh directly; the stored
  // record stays as it is.
  const model::Server base = *app.store->server(id);
  struct Case {
    const char* name;
    std::function<void(model::Server&)> change;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"password not saved", [](model::Server& s) { s.savePassword = false; }, false},
      {"background metrics off", [](model::Server& s) { s.backgroundMetrics = false; }, false},
      {"no interval", [](model::Server& s) { s.checkIntervalSeconds = 0; }, false},
      {"checks suspended", [](model::Server& s) { s.backgroundCheckSuspended = true; }, false},
      {"due", [](model::Server&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the status, so each case starts as never checked and the interval cannot be what
    // holds a refresh back.
    app.server->servers().resetServerRuntime(id);
    model::Server record = base;
    c.change(record);
    app.server->servers().maybeRefresh(record);
    // Queueing sets checkedAt at once, so this can be read without waiting for the refresh. The
    // case that does queue comes last, so no running refresh disturbs the others.
    EXPECT_EQ(!statusOf(id).checkedAt.isZero(), c.queued);
  }
  ASSERT_TRUE(eventually([&] { return settled(id); }));

  // Within the interval nothing more is queued; afterwards it is.
  app.server->servers().maybeRefresh(base);
  EXPECT_FALSE(statusOf(id).refreshing);
  // One second more than the 30-second interval, so the server is due again.
  app.clock->advance(std::chrono::seconds(31));
  app.server->servers().maybeRefresh(base);
  EXPECT_TRUE(statusOf(id).refreshing);
  ASSERT_TRUE(eventually([&] { return settled(id); }));

  // A rejected password on record holds background checks back too.
  app.server->connections().markAuthFailure(id, "invalid username or password");
  // Makes the server due by time, so that only the rejected password can be what holds the refresh
  // back.
  app.clock->advance(std::chrono::seconds(31));
  app.server->servers().maybeRefresh(base);
  EXPECT_FALSE(statusOf(id).refreshing);
}

TEST_F(StatusTest, SavingAWatchedServerRefreshesItWithoutWaitingForAPoll) {
  const std::string id = addServer({{"check_interval_seconds", 30}, {"background_metrics", true}});
  ASSERT_TRUE(eventually([&] { return settled(id); }));
  EXPECT_EQ(statusOf(id).state, "online");
  EXPECT_EQ(logins(), 1);

  // A typed password drops what was known and the save looks again.
  ASSERT_EQ(app.call("PUT", "/servers/" + id, {{"password", "secret"}}).status, 200);
  // The login count ties the wait to the second refresh; a settled status alone does not tell
  // which refresh it came from.
  ASSERT_TRUE(eventually([&] { return logins() == 2 && settled(id); }));

  // A record the refresh leaves alone is not looked at.
  const std::string quiet = addServer({{"check_interval_seconds", 30}, {"background_metrics", false}});
  // That something does not happen cannot be polled for, so a refresh started against the rule
  // gets 200 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(statusOf(quiet).checkedAt.isZero());
}

TEST_F(StatusTest, FiguresOfRefreshesEndingTogetherAreSavedOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(addWatched({{"name", "w" + std::to_string(i)}}));
  // True once there is an entry for each server and none was observed before t. A zero time
  // accepts any entry, so the first round only checks that all are there.
  auto allCachedSince = [&](base::Time t) {
    const auto cache = app.store->snapshot().metricsCache;
    if (cache.size() != ids.size()) return false;
    for (const auto& [id, m] : cache)
      if (m.observedAt < t) return false;
    return true;
  };
  // The first round also records each instance's version and id, in one
  // save per server.
  const int first = app.envFiles->stateSaves;
  ASSERT_EQ(dashboard().status, 200);
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return settled(id); }));
  // A separate wait, because a settled status does not mean that its figures have been written to
  // the store yet.
  ASSERT_TRUE(eventually([&] { return allCachedSince(base::Time()); }));
  for (const auto& id : ids) {
    EXPECT_EQ(app.stored(id)["remote_version"], "1.2.3");
    EXPECT_EQ(app.stored(id)["instance_id"], "inst-1");
  }
  // At most eight saves: six for the identities, one per server, and two for the figures of all
  // six.
  EXPECT_LE(app.envFiles->stateSaves - first, 6 + 2) << "a save per server, then the figures together";

  const int before = app.envFiles->stateSaves;
  app.clock->advance(std::chrono::seconds(31));
  // Taken after the clock moved: results of the first round lie 31 seconds earlier, so comparing
  // with this time tells the rounds apart.
  const base::Time second = app.clock->now();
  ASSERT_EQ(dashboard().status, 200);
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return settled(id) && statusOf(id).checkedAt >= second; }));
  ASSERT_TRUE(eventually([&] { return allCachedSince(second); }));
  // Versions and ids are unchanged this time and need no saves of their own, so the bound drops
  // from eight to two.
  EXPECT_LE(app.envFiles->stateSaves - before, 2) << "six refreshes, at most a couple of saves";
}

// Figures and the remote's identity that a refresh gathered reach the state
// file at shutdown, however soon after the refresh it comes.
TEST_F(StatusTest, GatheredResultsAreSavedAtShutdown) {
  const std::string id = addWatched();
  // The cache starts empty, so figures found after the shutdown can only come from the refresh
  // below.
  ASSERT_FALSE(app.store->metricsSnapshot(id));
  ASSERT_EQ(dashboard().status, 200);
  // Waits for the refresh but deliberately not for its save, so the shutdown may begin while the
  // results are still only in memory.
  ASSERT_TRUE(eventually([&] { return settled(id) && statusOf(id).authenticated; }));
  (void)app.server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(app.store->metricsSnapshot(id));
  EXPECT_EQ(app.store->metricsSnapshot(id)->cpuPercent, 12.5);
  EXPECT_EQ(app.stored(id)["remote_version"], "1.2.3");
  EXPECT_EQ(app.stored(id)["instance_id"], "inst-1");
}

TEST_F(StatusTest, DashboardPollsDriveOneRefreshWithFiguresFromAMetricSession) {
  const std::string id = addWatched();
  // The held overview keeps the first refresh running for at least 300 ms, so that the second poll
  // meets it in progress.
  fake.configure({{"delays", {{"GET /@admin/api/system/overview", 300}}}});
  ASSERT_EQ(dashboard().status, 200);
  ASSERT_EQ(dashboard().status, 200);  // while the first refresh runs
  ASSERT_TRUE(eventually([&] { return settled(id); }));
  ASSERT_EQ(dashboard().status, 200);  // within the interval
  // Three polls, one overview: the second found a refresh running and the third was still within
  // the interval.
  EXPECT_EQ(overviews(), 1);
  EXPECT_EQ(logins(), 1);

  const auto st = statusOf(id);
  EXPECT_EQ(st.state, "online");
  EXPECT_TRUE(st.authenticated);
  EXPECT_EQ(st.hostname, "fake-host");
  EXPECT_EQ(st.osName, "FakeOS");
  EXPECT_EQ(st.cpuPercent, 12.5);
  // A missing figure and a zero are different things: memory stays without a value, while the disk
  // figure below is a real 0.
  EXPECT_FALSE(st.memoryPercent.has_value());
  EXPECT_EQ(st.diskPercent, 0.0);
  EXPECT_FALSE(st.metricsCached);
  EXPECT_EQ(st.version, "1.2.3");
  EXPECT_GE(st.pingMs, 1);
  EXPECT_EQ(app.server->servers().metricSessions().size(), 1u);
  // The figures reach the store some time after the status settles, hence the wait.
  EXPECT_TRUE(eventually([&] { return app.store->metricsSnapshot(id).has_value(); }));
  EXPECT_EQ(app.stored(id)["instance_id"], "inst-1");

  // The next due refresh reuses the metric session.
  app.clock->advance(std::chrono::seconds(31));
  ASSERT_EQ(dashboard().status, 200);
  // Both conditions are needed: the second overview shows that the new refresh got that far, and
  // settled that it has ended.
  ASSERT_TRUE(eventually([&] { return overviews() == 2 && settled(id); }));
  EXPECT_EQ(logins(), 1);
}

TEST_F(StatusTest, RejectedSavedPasswordTurnsToAuthErrorAndStopsBackgroundChecks) {
  // The fake accepts "secret", so the first refresh tries this saved password and is rejected.
  const std::string id = addWatched({{"password", "wrong"}});
  ASSERT_EQ(dashboard().status, 200);
  ASSERT_TRUE(eventually([&] { return settled(id); }));
  auto st = statusOf(id);
  EXPECT_EQ(st.state, "auth_error");
  EXPECT_EQ(st.message, kStatusSuspended);
  EXPECT_FALSE(st.authenticated);
  EXPECT_TRUE(suspended(id));

  const int probesBefore = probes();
  // Ten times the 30-second interval, so the server is long due and only the suspension can stop a
  // check.
  app.clock->advance(std::chrono::minutes(5));
  ASSERT_EQ(dashboard().status, 200);
  EXPECT_FALSE(statusOf(id).refreshing);
  EXPECT_EQ(probes(), probesBefore);

  // The stored flag decides, whatever the live status says (it survives a
  // restart, where the live status is gone).
  model::ServerStatus online;
  // A made-up live status that contradicts the record, to see which of the two is reported.
  online.serverId = id;
  online.state = "online";
  app.server->servers().statuses().set(online);
  EXPECT_EQ(statusOf(id).state, "auth_error");

  // A manual refresh that signs in with a saved password the remote now
  // accepts lifts the suspension.
  fake.configure({{"password", "wrong"}});
  // A manual refresh runs in spite of the suspension; background refreshes do not, so it is a way
  // out of it.
  auto r = refresh(id);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.data()["state"], "online");
  EXPECT_EQ(r.data()["authenticated"], true);
  EXPECT_FALSE(suspended(id));
}

TEST_F(StatusTest, ManualRefreshOfUnreachableServerShowsCachedFigures) {
  const testsupport::ClosedPort closed;
  model::Server s;
  s.address = "http://127.0.0.1:" + std::to_string(closed.port());
  s.baseUrl = s.address;
  // The empty password makes storeServer save none, and the figures shown later can only be the
  // cached ones set below.
  const std::string id = storeServer(s, "");
  model::MetricsSnapshot cached;
  // Only the CPU figure is set; memory is left without a value and must come out as null, not as
  // 0.
  cached.cpuPercent = 40;
  cached.observedAt = base::Time::fromUnix(1'700'000'000);
  ASSERT_TRUE(app.store->setMetricsSnapshot(id, cached));
  auto r = refresh(id);
  // An unreachable server is a result of the refresh and not an error of the call, so the reply is
  // still 200.
  ASSERT_EQ(r.status, 200) << r.text;
  const Json& st = r.data();
  EXPECT_EQ(st["state"], "offline");
  EXPECT_FALSE(st["message"].get<std::string>().empty());
  // The limit counts bytes, as size() does, not characters.
  EXPECT_LE(st["message"].get<std::string>().size(), kStatusMessageBytes);
  EXPECT_EQ(st["metrics_cached"], true);
  EXPECT_EQ(st["cpu_percent"], 40.0);
  EXPECT_TRUE(st["memory_percent"].is_null());
  EXPECT_FALSE(st.value("ping_error", "").empty());
}

TEST_F(StatusTest, ManualRefreshWithoutSavedPasswordReportsReachabilityOnly) {
  const std::string id = addServer({{"save_password", false}, {"password", ""}});
  auto r = refresh(id);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.data()["state"], "online");
  EXPECT_EQ(r.data()["message"], kStatusNoSavedPassword);
  EXPECT_EQ(r.data()["authenticated"], false);
  EXPECT_GE(r.data()["ping_ms"].get<int>(), 1);
  // The state comes from the probe and the ping alone; without a saved password no sign-in is
  // attempted.
  EXPECT_EQ(logins(), 0);
  EXPECT_EQ(app.call("POST", "/servers/" + id + "/test").data()["state"], "online");
}

TEST_F(StatusTest, WorkspaceSessionSuppliesFiguresAndItsFailureNeverSuspends) {
  const std::string id = addServer({{"save_password", false}, {"password", ""}});
  ASSERT_EQ(connect(id, {{"password", "secret"}}).status, 200);
  auto r = refresh(id);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.data()["authenticated"], true);
  EXPECT_EQ(r.data()["hostname"], "fake-host");
  // The open workspace session supplied the figures, so no metric session was made. The single
  // login below is the one from connect.
  EXPECT_EQ(app.server->servers().metricSessions().size(), 0u);
  EXPECT_EQ(logins(), 1);

  fake.configure(
      {{"overrides", {{"GET /@admin/api/system/overview", {{"status", 401}, {"body", {{"error", "gone"}}}}}}}});
  // Only the overview fails. The probe still succeeds, so the server stays online and the remote's
  // own text is appended to the message.
  auto failed = refresh(id);
  EXPECT_EQ(failed.data()["state"], "online");
  EXPECT_EQ(failed.data()["message"], std::string(kStatusFiguresFailed) + "gone");
  // A 401 on a session's figures says nothing about a saved password, so neither the suspension
  // nor the mark of a rejected one may follow.
  EXPECT_FALSE(suspended(id));
  EXPECT_TRUE(app.server->connections().authFailure(id).empty());
}

TEST_F(StatusTest, RefreshAllQueuesEveryServerOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(addServer({{"name", "s" + std::to_string(i)}}));
  // Slow probes keep the first round running while the second call comes in.
  fake.configure({{"delays", {{"GET /@admin/api/session", 400}}}});
  auto first = app.call("POST", "/servers/refresh-all");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.data()["scheduled"], 3);
  EXPECT_EQ(first.data()["total"], 3);
  auto second = app.call("POST", "/servers/refresh-all");
  // Scheduled counts what this call queued, total the servers there are: with all three still
  // refreshing, the second call adds none.
  EXPECT_EQ(second.data()["scheduled"], 0);
  EXPECT_EQ(second.data()["total"], 3);
  // The message is set on queueing and replaced by the result, so it has to be read before the
  // wait below.
  for (const auto& id : ids) EXPECT_EQ(statusOf(id).message, kStatusManualRefreshing);
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually([&] { return settled(id); }));
    EXPECT_EQ(statusOf(id).state, "online");
  }
}

TEST_F(StatusTest, UpdateDuringRefreshDropsWhatTheRefreshFound) {
  const std::string id = addWatched();
  fake.configure({{"delays", {{"GET /@admin/api/system/overview", 800}}}});
  ASSERT_TRUE(app.server->servers().statusRefresh().enqueueRefresh(true, *app.store->server(id)));
  // By now the refresh has signed in and is waiting for its figures, so it still holds results it
  // could write back after the update.
  ASSERT_TRUE(eventually([&] { return fake.count("HELD GET /@admin/api/system/overview") >= 1; }));
  ASSERT_EQ(app.call("PUT", "/servers/" + id, {{"username", "root"}}).status, 200);
  // Waits on the lock alone: the update has reset the status, and settled would not come true if
  // the refresh rightly leaves it empty.
  ASSERT_TRUE(eventually([&] { return !app.server->servers().statusRefresh().refreshMutex(id)->locked(); }));
  // The reset forgot the status and the metric session; the old refresh put
  // neither back.
  EXPECT_EQ(statusOf(id).state, "unknown");
  EXPECT_EQ(app.server->servers().metricSessions().size(), 0u);
}

TEST_F(StatusTest, DeleteDuringRefreshLeavesNoMetricSessionBehind) {
  const std::string id = addWatched();
  fake.configure({{"delays", {{"GET /@admin/api/system/overview", 800}}}});
  ASSERT_TRUE(app.server->servers().statusRefresh().enqueueRefresh(true, *app.store->server(id)));
  ASSERT_TRUE(eventually([&] { return fake.count("HELD GET /@admin/api/system/overview") >= 1; }));
  // The record disappears while the refresh is held at the overview, after its sign-in.
  ASSERT_EQ(app.call("DELETE", "/servers/" + id).status, 200);
  ASSERT_TRUE(eventually([&] { return !app.server->servers().statusRefresh().refreshMutex(id)->locked(); }));
  EXPECT_EQ(app.server->servers().metricSessions().size(), 0u);
  // A zero time shows that the late result did not bring back a status for the deleted server.
  EXPECT_TRUE(statusOf(id).checkedAt.isZero());
  // The sign-in the refresh made is not left open on the remote.
  EXPECT_TRUE(eventually([&] { return logouts() >= logins(); })) << logins() << " logins, " << logouts() << " logouts";
}

TEST_F(StatusTest, ShutdownStopsRunningRefreshesAndLogsEverySessionOut) {
  const std::string watched = addWatched();
  const std::string open = addServer({{"name", "open"}});
  ASSERT_EQ(connect(open).status, 200);
  // A metric session exists, then its next overview hangs.
  ASSERT_EQ(refresh(watched).status, 200);
  // Confirms that there is a metric session beside the workspace session, which the count of two
  // logouts at the end relies on.
  ASSERT_EQ(app.server->servers().metricSessions().size(), 1u);
  // One minute is far beyond the five seconds given to shutdown, so a shutdown that waited for
  // this request could not finish in time.
  fake.configure({{"delays", {{"GET /@admin/api/system/overview", 60000}}}});
  ASSERT_TRUE(app.server->servers().statusRefresh().enqueueRefresh(true, *app.store->server(watched)));
  ASSERT_TRUE(eventually([&] { return fake.count("HELD GET /@admin/api/system/overview") >= 1; }));

  // Success within the limit means the held refresh was stopped, not waited out.
  ASSERT_TRUE(app.server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_FALSE(app.server->servers().statusRefresh().refreshMutex(watched)->locked());
  EXPECT_EQ(app.server->connections().count(), 0);
  EXPECT_EQ(app.server->servers().metricSessions().size(), 0u);
  EXPECT_EQ(logouts(), 2);  // the workspace session and the metric session
  // After shutdown no refresh is accepted; a new one could open a session that nobody would log
  // out.
  EXPECT_FALSE(app.server->servers().statusRefresh().enqueueRefresh(true, *app.store->server(watched)));
}

TEST(TcpPing, AddressOfBaseURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.test", "example.test:80"},
      {"HTTPS://example.test", "example.test:443"},
      {" https://example.test:8443/x ", "example.test:8443"},
      {"https://[::1]", "[::1]:443"},
      {"http://[::1]:19188", "[::1]:19188"},
      {"ftp://example.test", ""},
      {"", ""},
  };
  // Surrounding spaces are trimmed, the scheme is matched in any case, and the path is dropped. A
  // missing port becomes 80 or 443 by scheme, and IPv6 brackets stay. Any other scheme, or an
  // empty input, gives an empty address.
  for (const auto& [in, want] : cases) EXPECT_EQ(tcpPingAddress(in), want) << in;
}

TEST(TcpPing, MeasuresConnectTime) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one. Nothing calls accept: the system completes the
  // handshake for a listening socket, which is enough to measure a connect.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string open = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  const testsupport::ClosedPort closedPort;
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort.port());
  auto run = [&](std::string address) {
    auto f = boost::asio::co_spawn(io, probeTCPPing(address, nullptr, route::deadlineIn(std::chrono::seconds(5))),
                                   boost::asio::use_future);
    // When run() has used up its work, the context counts as stopped and another run() would
    // return at once; restart makes it usable for the next address.
    io.restart();
    // Runs the coroutine on this thread until it has ended, so the get() below finds its result
    // ready. Calling get() first would block forever.
    io.run();
    return f.get();
  };
  auto ok = run(open);
  EXPECT_FALSE(ok.err.has_value());
  // Even a connect on the loopback interface that takes less than a millisecond is reported as at
  // least 1.
  EXPECT_GE(ok.latencyMs, 1);
  auto refused = run(closed);
  ASSERT_TRUE(refused.err.has_value());
  // An address of nothing but spaces counts as empty and comes back as an error value, not as an
  // exception.
  auto empty = run("  ");
  ASSERT_TRUE(empty.err.has_value());
  EXPECT_EQ(empty.err->message(), "empty TCP address");
}

}  // namespace
}  // namespace tavix::gateway::testing
