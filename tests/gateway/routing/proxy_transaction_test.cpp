// Route changes with their saved proxy passwords: the plan, apply, rollback
// and commit steps, the handler order against a real state store with a
// secret store that fails at each step, and the per-owner serialisation.
#include "gateway/routing/proxy_transaction.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "gateway/launcher_fixture.h"
#include "gateway/routing/memory_proxy_secrets.h"
#include "gateway/server.h"
#include "platform/temp_dir.h"
#include "support/asio_run.h"

namespace tavix::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MemoryProxySecrets;

// An owner id for the tests that work on secrets directly; the changes made through the server's
// preferences use the owner launcher.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";

model::RoutePolicy direct() { return model::DefaultRoutePolicy(); }
// Takes the values as typed, with blanks, letter case and the two save fields unchanged, so the
// planner does the tidying.
model::RoutePolicy proxyTo(std::string host, int64_t port, std::string user, bool save, int64_t revision) {
  model::RoutePolicy r;
  r.mode = "proxy";
  r.proxy = model::ProxyConfig{"http", std::move(host), port, std::move(user), save, revision};
  return r;
}
model::RoutePolicy savedProxy(int64_t revision = 2) { return proxyTo("proxy.example", 3128, "u", true, revision); }
model::RoutePolicy withScheme(model::RoutePolicy r, std::string scheme) {
  r.proxy.scheme = std::move(scheme);
  return r;
}

// ------------------------------------------------------------------ plan

TEST(PlanProxyRoute, Table) {
  // hadSecret puts the password old into the store before planning. A row with wantError expects
  // no plan, and its remaining wanted fields are not checked.
  struct Case {
    const char* name;
    model::RoutePolicy oldRoute;
    model::RoutePolicy newRoute;
    std::string typed;
    bool save;
    bool hadSecret;
    std::string wantError;
    proxyMutationKind wantMutation = proxyMutationKind::none;
    bool wantSaveFlag = false;
    int64_t wantRevision = 0;
  };
  // The revision counts from the old route when a password is typed: 4 becomes 5, and a change
  // from a direct route gives 1. An unchanged proxy keeps its number, except that 0 is lifted to
  // 1. A proxy that saves nothing ends at 0, whatever was passed in, as with the 7 below.
  const Case cases[] = {
      {"direct stays direct", direct(), direct(), "", false, false, "", proxyMutationKind::none},
      {"proxy to direct deletes and clears the proxy", savedProxy(3), direct(), "", false, true, "",
       proxyMutationKind::del},
      {"stale secret of a direct route goes", direct(), direct(), "", false, true, "", proxyMutationKind::del},
      {"unchanged proxy keeps secret and revision", savedProxy(4), savedProxy(4), "", true, true, "",
       proxyMutationKind::none, true, 4},
      {"revision 0 becomes 1", savedProxy(0), savedProxy(0), "", true, true, "", proxyMutationKind::none, true, 1},
      {"host in other letter case is the same proxy", savedProxy(4), proxyTo(" Proxy.EXAMPLE ", 3128, "u", true, 4), "",
       true, true, "", proxyMutationKind::none, true, 4},
      {"typed password raises the revision", savedProxy(4), savedProxy(4), "new", true, true, "",
       proxyMutationKind::set, true, 5},
      {"typed password on a new proxy", direct(), proxyTo("proxy.example", 3128, "u", true, 0), "new", true, false, "",
       proxyMutationKind::set, true, 1},
      {"save turned off deletes", savedProxy(4), proxyTo("proxy.example", 3128, "u", false, 4), "", false, true, "",
       proxyMutationKind::del, false, 0},
      {"save off without a secret", direct(), proxyTo("proxy.example", 3128, "u", false, 7), "", false, false, "",
       proxyMutationKind::none, false, 0},
      {"saving without any password", direct(), savedProxy(1), "", true, false,
       "proxy password is required when saving proxy credentials"},
      {"vanished saved password", savedProxy(4), savedProxy(4), "", true, false,
       "proxy password is required when saving proxy credentials"},
      // A password saved for one proxy is never kept for another.
      {"other proxy host", savedProxy(4), proxyTo("other.example", 3128, "u", true, 4), "", true, true,
       "proxy password is required when the proxy server changes"},
      {"other proxy port", savedProxy(4), proxyTo("proxy.example", 3129, "u", true, 4), "", true, true,
       "proxy password is required when the proxy server changes"},
      {"other proxy user", savedProxy(4), proxyTo("proxy.example", 3128, "v", true, 4), "", true, true,
       "proxy password is required when the proxy server changes"},
      {"other proxy scheme", savedProxy(4), withScheme(savedProxy(4), "socks5"), "", true, true,
       "proxy password is required when the proxy server changes"},
      {"stale secret of a former direct route", direct(), savedProxy(1), "", true, true,
       "proxy password is required when the proxy server changes"},
      {"other proxy with a typed password", savedProxy(4), proxyTo("other.example", 3128, "u", true, 4), "new", true,
       true, "", proxyMutationKind::set, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto secrets = std::make_shared<MemoryProxySecrets>();
    if (c.hadSecret) secrets->put(kOwner, "old");
    auto tx = planProxyRoute(secrets, {}, kOwner, c.typed, c.save, c.oldRoute, c.newRoute);
    EXPECT_EQ(secrets->sets() + secrets->deletes(), 0) << "planning writes nothing";
    if (!c.wantError.empty()) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(tx->mutation(), c.wantMutation);
    const model::RoutePolicy& r = tx->route();
    if (r.mode == "proxy") {
      EXPECT_EQ(r.proxy.savePassword, c.wantSaveFlag);
      EXPECT_EQ(r.proxy.secretRevision, c.wantRevision);
      // Blanks are trimmed but the letter case is kept, so " Proxy.EXAMPLE " counts as the same
      // proxy and is still stored as Proxy.EXAMPLE.
      EXPECT_EQ(r.proxy.host, base::trimmed(c.newRoute.proxy.host));
    } else {
      EXPECT_TRUE(r.proxy.isEmpty());
    }
  }
}

TEST(PlanProxyRoute, NormalisesTheNewRoute) {
  auto secrets = std::make_shared<MemoryProxySecrets>();
  model::RoutePolicy r = proxyTo(" proxy.example ", 3128, " u ", true, 0);
  r.mode = " PROXY ";
  r.proxy.scheme = "HTTP";
  auto tx = planProxyRoute(secrets, {}, kOwner, "pw", true, direct(), r);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->route().mode, "proxy");
  EXPECT_EQ(tx->route().proxy.scheme, "http");
  EXPECT_EQ(tx->route().proxy.username, "u");

  // A direct route that still carries proxy fields loses them, so no host or user of a proxy
  // remains in the record.
  model::RoutePolicy d = savedProxy();
  d.mode = "Direct";
  auto toDirect = planProxyRoute(secrets, {}, kOwner, "", false, savedProxy(), d);
  ASSERT_TRUE(toDirect);
  EXPECT_EQ(toDirect->route().mode, "direct");
  EXPECT_TRUE(toDirect->route().proxy.isEmpty());
}

TEST(PlanProxyRoute, WithoutSecretStore) {
  // Without a store, a change that has to save a password is refused while planning, before
  // anything is written.
  auto refused = planProxyRoute(nullptr, {}, "launcher", "pw", true, direct(), savedProxy());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "saved proxy password storage is unavailable");

  // The same proxy is accepted once saving is off. Its own savePassword flag and revision 3 are
  // cleared, and with no secret to change, apply has nothing to ask of the null store.
  auto accepted = planProxyRoute(nullptr, {}, "launcher", "", false, direct(), savedProxy(3));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->route().proxy.savePassword);
  EXPECT_EQ(accepted->route().proxy.secretRevision, 0);
  EXPECT_EQ(accepted->mutation(), proxyMutationKind::none);
  EXPECT_TRUE(accepted->apply());
}

TEST(PlanProxyRoute, UnreadableSecret) {
  auto secrets = std::make_shared<MemoryProxySecrets>();
  // Planning reads the old secret even when a new password is typed. A failed read stops the
  // change there, since a rollback has to know what to put back.
  secrets->failGet = true;
  auto tx = planProxyRoute(secrets, {}, kOwner, "pw", true, direct(), savedProxy());
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "read saved proxy password: unprotect proxy secret: message authentication failed");
}

TEST(ProxyRouteTransaction, ApplyOnceAndNoRollbackAfterCommit) {
  auto secrets = std::make_shared<MemoryProxySecrets>();
  secrets->put(kOwner, "old");
  auto tx = planProxyRoute(secrets, {}, kOwner, "new", true, savedProxy(), savedProxy());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->apply());
  ASSERT_TRUE(tx->apply());
  EXPECT_EQ(secrets->sets(), 1);
  EXPECT_EQ(secrets->saved(kOwner), "new");
  tx->commit();
  // After the commit a rollback does nothing: it reports success, and the password stays new
  // instead of returning to old.
  ASSERT_TRUE(tx->rollback());
  EXPECT_EQ(secrets->saved(kOwner), "new");
  EXPECT_EQ(secrets->sets(), 1);
}

// An explicit choice comes first. Without one, a proxy route's own flag decides, and only a direct
// route falls back to the last argument, the flag in force before.
TEST(ProxySavePassword, Precedence) {
  EXPECT_FALSE(proxySavePassword(false, savedProxy(), true));
  EXPECT_TRUE(proxySavePassword(true, direct(), false));
  EXPECT_TRUE(proxySavePassword(std::nullopt, savedProxy(), false));
  EXPECT_FALSE(proxySavePassword(std::nullopt, proxyTo("p", 1, "", false, 0), true));
  EXPECT_TRUE(proxySavePassword(std::nullopt, direct(), true));
  EXPECT_FALSE(proxySavePassword(std::nullopt, direct(), false));
}

// ------------------------------------------------- through the launcher

struct CaptureSink : base::LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::string joined() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Runs route changes against a real state store and a Server that is created but does not listen;
// the tests reach its routing() directly. The in-memory secret store is handed in at creation and
// kept in secrets_, so a test can make it fail and look into it afterwards.
class ProxyRouteChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::openTestStore(dir_.sub("data"));
    Environment env;
    env.logger = base::Logger(sink_);
    auto s = Server::create(store_, nullptr, nullptr, http::PageFiles(), std::move(env),
                            {Server::withProxySecretStore(secrets_)});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // Writes the starting state around the route change code: the record goes straight into the
  // store and the password in through put, which neither counts nor fails. Without a secret the
  // saved password is left as it is, not removed.
  void startWith(const model::RoutePolicy& route, std::optional<std::string> secret) {
    model::Preferences prefs = store_->snapshot().preferences;
    prefs.route = route;
    ASSERT_TRUE(store_->updatePreferences(prefs));
    if (secret) secrets_->put("launcher", *secret);
  }
  std::string preferencesJson() const { return base::toJsonText(store_->snapshot().preferences); }

  // The preferences handler's order: flag, plan, take the planned route,
  // apply, write the record, then roll back or commit. Returns "" or the
  // failing step and its error.
  asio::awaitable<std::string> changeLauncherRoute(model::RoutePolicy route, std::string typed,
                                                   int64_t autoLockMinutes = 15,
                                                   std::function<asio::awaitable<void>()> beforeWrite = {}) {
    model::Preferences prefs = store_->snapshot().preferences;
    // Reads the flag of the stored route, so it has to come before prefs.route is replaced.
    const bool save = proxySavePassword(std::nullopt, route, prefs.route.proxy.savePassword);
    // Waits for the owner's turn; from here on the transaction holds it, and returning early ends
    // the turn together with the transaction.
    auto tx = co_await server_->routing().prepareProxyRoute("launcher", typed, save, route);
    if (!tx) co_return "prepare: " + tx.error().message();
    // The planned route is stored, not the requested one, because only the plan has the trimmed
    // values and the new revision.
    prefs.route = tx->route();
    prefs.autoLockMinutes = autoLockMinutes;
    // The secret changes before the record. If this step fails, the record has not been touched,
    // and no rollback is called.
    if (auto st = co_await server_->routing().applyProxyTransaction(*tx); !st)
      co_return "apply: " + st.error().message();
    if (beforeWrite) co_await beforeWrite();
    if (auto st = store_->updatePreferences(prefs); !st) {
      // Puts the old secret back. A failure of this is logged under the given name and not
      // returned, so the caller still gets the store's error.
      co_await server_->routing().restoreProxyTransaction(*tx, "preferences");
      co_return "store: " + st.error().message();
    }
    // Only a record that has been written makes the change final; until then the old secret can
    // still be restored.
    tx->commit();
    co_return "";
  }

  std::string runChange(model::RoutePolicy route, std::string typed, int64_t autoLockMinutes = 15) {
    testsupport::IoRunner runner;
    return runner.run(changeLauncherRoute(std::move(route), std::move(typed), autoLockMinutes));
  }

  // First member, so destroyed after the server and the store that keeps its files in it.
  tavix::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<MemoryProxySecrets> secrets_ = std::make_shared<MemoryProxySecrets>();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<Server> server_;
};

TEST_F(ProxyRouteChangeTest, SucceedsAndRaisesRevision) {
  startWith(savedProxy(2), "old");
  EXPECT_EQ(runChange(savedProxy(2), "new"), "");
  EXPECT_EQ(store_->snapshot().preferences.route.proxy.secretRevision, 3);
  EXPECT_EQ(secrets_->saved("launcher"), "new");

  EXPECT_EQ(runChange(direct(), ""), "");
  EXPECT_EQ(store_->snapshot().preferences.route.mode, "direct");
  EXPECT_TRUE(store_->snapshot().preferences.route.proxy.isEmpty());
  EXPECT_EQ(secrets_->saved("launcher"), std::nullopt);
}

// Whatever step fails, the stored preferences and every saved proxy
// password are as they were before the request.
TEST_F(ProxyRouteChangeTest, FailureAtEachStepChangesNothing) {
  struct Case {
    const char* name;
    bool startWithSecret;
    model::RoutePolicy newRoute;
    std::string typed;
    int64_t autoLock;
    std::function<void(MemoryProxySecrets&)> breakStore;
    std::string want;
  };
  // An auto-lock value of 0 or 121 lies just outside 1 to 120 and so makes the state write fail
  // after the secret has changed. The undo then differs: old is written again after an overwrite
  // or a delete, while a first password has to be removed.
  const Case cases[] = {
      {"unreadable saved password", true, savedProxy(2), "new", 15, [](MemoryProxySecrets& s) { s.failGet = true; },
       "prepare: read saved proxy password: unprotect proxy secret: message authentication failed"},
      {"new proxy without its password",
       true,
       proxyTo("other.example", 3128, "u", true, 2),
       "",
       15,
       {},
       "prepare: proxy password is required when the proxy server changes"},
      {"secret write fails", true, savedProxy(2), "new", 15, [](MemoryProxySecrets& s) { s.failSetAfter = 0; },
       "apply: write proxy secret: no space left on device"},
      {"secret delete fails", true, direct(), "", 15, [](MemoryProxySecrets& s) { s.failDelete = true; },
       "apply: delete proxy secret: disk is gone"},
      {"state write fails after a new password",
       true,
       savedProxy(2),
       "new",
       0,
       {},
       "store: auto-lock interval must be between 1 and 120 minutes"},
      {"state write fails after a delete",
       true,
       direct(),
       "",
       121,
       {},
       "store: auto-lock interval must be between 1 and 120 minutes"},
      {"state write fails for a first password",
       false,
       savedProxy(1),
       "new",
       0,
       {},
       "store: auto-lock interval must be between 1 and 120 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switches go back first, since the cases share one secret store and the one before may
    // have broken it. The cleanup with an empty set then removes its passwords.
    secrets_->failGet = secrets_->failDelete = false;
    secrets_->failSetAfter = -1;
    secrets_->CleanupOrphans({});
    startWith(c.startWithSecret ? savedProxy(2) : direct(),
              c.startWithSecret ? std::optional<std::string>("old") : std::nullopt);
    const std::string prefsBefore = preferencesJson();
    const auto secretsBefore = secrets_->all();
    // Broken only now, so that the starting state is built and recorded with a working store.
    if (c.breakStore) c.breakStore(*secrets_);

    EXPECT_EQ(runChange(c.newRoute, c.typed, c.autoLock), c.want);
    EXPECT_EQ(preferencesJson(), prefsBefore);
    EXPECT_EQ(secrets_->all(), secretsBefore);
  }
  EXPECT_EQ(sink_->joined(), "") << "no rollback failed";
}

TEST_F(ProxyRouteChangeTest, FailedRollbackIsLoggedNotReturned) {
  startWith(savedProxy(2), "old");
  const std::string prefsBefore = preferencesJson();
  secrets_->failSetAfter = 1;  // the new password is written, the old one cannot be put back
  // The error of the state write is the one returned. The rollback's Set is the second call and
  // exceeds the limit of 1, which shows in the log alone.
  EXPECT_EQ(runChange(savedProxy(2), "new", 0), "store: auto-lock interval must be between 1 and 120 minutes");
  EXPECT_EQ(preferencesJson(), prefsBefore);
  EXPECT_NE(sink_->joined().find("restore proxy secret for preferences: write proxy secret: no space left on device"),
            std::string::npos)
      << sink_->joined();
}

// Two changes of one route at the same time: the second plans only after the
// first has committed, so each password is stored under a revision of its
// own and live sessions of the first see the second's change.
TEST_F(ProxyRouteChangeTest, ChangesOfOneOwnerAreSerialised) {
  startWith(savedProxy(2), "old");
  testsupport::IoRunner runner;
  std::vector<std::string> events;
  // Runs between apply and the state write, while the first change holds its turn. The timer
  // suspends that coroutine, so the second gets to run and has to wait for the turn.
  auto slowNetwork = [&]() -> asio::awaitable<void> {
    events.push_back("first waits on the network");
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  std::string first = "not run", second = "not run";
  asio::co_spawn(
      runner.io(),
      [&]() -> asio::awaitable<void> {
        first = co_await changeLauncherRoute(savedProxy(2), "a", 15, slowNetwork);
        events.push_back("first done");
      },
      asio::detached);
  asio::co_spawn(
      runner.io(),
      [&]() -> asio::awaitable<void> {
        // Passes revision 2 although the first change has stored 3 by the time this one plans. The
        // plan counts from the stored route: 2, then 3 for a and 4 for b. Planned side by side,
        // both would have got 3.
        second = co_await changeLauncherRoute(savedProxy(2), "b");
        events.push_back("second done");
      },
      asio::detached);
  runner.io().run();

  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
  EXPECT_EQ(events, (std::vector<std::string>{"first waits on the network", "first done", "second done"}));
  EXPECT_EQ(store_->snapshot().preferences.route.proxy.secretRevision, 4);
  EXPECT_EQ(secrets_->saved("launcher"), "b");
}

TEST_F(ProxyRouteChangeTest, DeleteTakesItsTurnAndNeedsNoStore) {
  secrets_->put(kOwner, "pw");
  testsupport::IoRunner runner;
  // The coroutine uses the lambda's captures, and the lambda is a temporary. It works because
  // run() finishes the coroutine within the same expression; keeping the awaitable for later would
  // leave it with captures that are gone.
  auto st = runner.run([&]() -> asio::awaitable<std::string> {
    auto r = co_await server_->routing().proxySecretDelete(kOwner);
    co_return r ? "" : r.error().message();
  }());
  EXPECT_EQ(st, "");
  EXPECT_EQ(secrets_->saved(kOwner), std::nullopt);

  ProxyRouteChanges changes;
  auto none = runner.run([&]() -> asio::awaitable<std::string> {
    auto r = co_await changes.deleteSecret(nullptr, kOwner);
    co_return r ? "ok" : r.error().message();
  }());
  EXPECT_EQ(none, "ok");
}

// ----------------------------------------------------------------- locks

TEST(ProxyRouteLocks, WaitEndsAtDeadlineAndTurnsPassOn) {
  ProxyRouteLocks locks;
  testsupport::IoRunner runner;
  auto outcome = runner.run([&]() -> asio::awaitable<std::string> {
    auto held = co_await locks.acquire("launcher");
    if (!held) co_return "first: " + held.error().message();
    // Turns are kept per owner, so this one is given at once although launcher is held.
    auto other = co_await locks.acquire(kOwner, route::deadlineIn(5s));
    if (!other) co_return "other owner waited";
    auto late = co_await locks.acquire("launcher", route::deadlineIn(50ms));
    if (late) co_return "second got a held lock";
    const std::string waited = late.error().message();
    held->release();
    // The waiter that ran out must have left the queue; if the turn were passed to it, this
    // acquire would time out as well.
    auto next = co_await locks.acquire("launcher", route::deadlineIn(5s));
    if (!next) co_return "after release: " + next.error().message();
    co_return waited;
  }());
  EXPECT_EQ(outcome, "another change of the connection route of launcher is still in progress");
  // The leases left in the coroutine ended with its frame, so neither owner is still taken.
  EXPECT_FALSE(locks.busy("launcher"));
  EXPECT_FALSE(locks.busy(kOwner));
}

// A context destroyed with work pending destroys its coroutine frames
// unresumed; a lease going with its frame then passes the turn to waiters
// whose waits the context has already dropped.
TEST(ProxyRouteLocks, ALeaseDestroyedWithItsContextLeavesTheWaitersAlone) {
  using Release = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Declared outside the block, because the frames destroyed along with io still give their leases
  // back to locks.
  ProxyRouteLocks locks;
  std::string log;
  {
    asio::io_context io;
    // The holder's own wait begins after the others have queued, so the
    // context drops it first.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto held = co_await locks.acquire(kOwner);
          log += held ? "holder " : "holder- ";
          const auto executor = co_await asio::this_coro::executor;
          // Gives up the thread once, so the two waiters spawned below can start and queue up
          // before the holder begins its own wait.
          co_await asio::post(executor, asio::use_awaitable);
          // Nothing is sent on this channel, so the holder stays suspended with the lease in its
          // frame.
          Release never(executor, 1);
          (void)co_await never.async_receive(asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    // One waiter has an empty deadline and one an hour's, so both kinds of wait are pending when
    // the context goes.
    for (route::Deadline deadline : {route::Deadline{}, route::deadlineIn(1h)}) {
      asio::co_spawn(
          io,
          [&, deadline]() -> asio::awaitable<void> {
            auto held = co_await locks.acquire(kOwner, deadline);
            log += held ? "waiter " : "waiter- ";
          },
          asio::detached);
    }
    // poll() runs what is ready and returns with all three coroutines suspended; run() would not
    // come back while the hour's wait is pending.
    io.poll();
    EXPECT_EQ(log, "holder ");
  }
  EXPECT_EQ(log, "holder ");
  EXPECT_FALSE(locks.busy(kOwner));
}

TEST(ProxyRouteLocks, TransactionHoldsTurnUntilSettled) {
  ProxyRouteChanges changes;
  auto secrets = std::make_shared<MemoryProxySecrets>();
  testsupport::IoRunner runner;
  // The old route is direct and nothing is saved, so the change is a first password: apply writes
  // it, and rollback deletes it.
  auto read = []() -> base::Result<model::RoutePolicy> { return model::DefaultRoutePolicy(); };
  auto outcome = runner.run([&]() -> asio::awaitable<std::string> {
    {
      auto tx = co_await changes.prepare(secrets, kOwner, "pw", true, read, savedProxy(1));
      if (!tx) co_return tx.error().message();
      if (!changes.locks().busy(kOwner) || !tx->holdsLease()) co_return "prepared without the turn";
      // Dropped without commit or rollback (the handler gave up): the turn
      // ends with the transaction.
    }
    if (changes.locks().busy(kOwner)) co_return "turn outlived the transaction";
    auto tx = co_await changes.prepare(secrets, kOwner, "pw", true, read, savedProxy(1));
    if (!tx) co_return tx.error().message();
    if (auto st = co_await changes.apply(*tx); !st) co_return st.error().message();
    // The rollback itself gives the turn back, while tx is still in scope.
    if (auto st = co_await changes.rollback(*tx); !st) co_return st.error().message();
    if (changes.locks().busy(kOwner)) co_return "turn outlived the rollback";
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(secrets->saved(kOwner), std::nullopt);
  // Two transactions were prepared, but only the second was applied, so one write and one delete
  // are counted.
  EXPECT_EQ(secrets->sets(), 1);
  EXPECT_EQ(secrets->deletes(), 1);
}

}  // namespace
}  // namespace tavix::gateway
