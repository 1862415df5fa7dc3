// Background refreshes of stale entries and the awaitable forms, on a real
// io_context with several threads; the remote is a fake fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gateway/launcher_fixture.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "platform/temp_dir.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;

// Exercises a cache of stored answers against a directory on disk, with a manual clock for entry
// age and four threads running the coroutines. The fixture stores one entry and ages it; a test
// then passes the cache a fetch from a fake remote and watches through load() whether the entry is
// replaced. A refresh holds a claim on its entry from the moment it is accepted until it ends, and
// the tests try to take that claim to learn when it is over. Counters in the fake remote show when
// a fetch began and whether it was cancelled.
StaticAnswer answerOf(unsigned status, std::string type, std::string body) {
  StaticAnswer a;
  a.status = status;
  a.header.set(beast::http::field::content_type, type);
  a.body = std::move(body);
  return a;
}

// Waits for a condition that background work makes true; fails the test
// rather than hanging when it never does.
template <class F>
bool eventually(F condition) {
  // 2000 tries with 5 ms sleeps give at least 10 s. The condition may run many times, so it must
  // leave things as it found them.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Counts a condition that came true during the last sleep.
  return condition();
}

// A fake remote: each call counts, then waits until released (or cancelled)
// and answers `answer`.
struct FakeRemote {
  // Atomic because the fetch runs on the io threads while the test thread reads and sets these.
  // `answer` is a plain value, so set it before the refresh starts.
  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> released{false};
  std::optional<StaticAnswer> answer;

  // The coroutine keeps a pointer to this object, which must therefore outlive the fetch.
  StaticRefreshFetch fetch() {
    // The time point is ignored: an unreleased fetch ends only when something cancels it.
    return [this](std::chrono::steady_clock::time_point) -> asio::awaitable<std::optional<StaticAnswer>> {
      ++calls;
      asio::steady_timer tick(co_await asio::this_coro::executor);
      try {
        while (!released) {
          tick.expires_after(2ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      } catch (const boost::system::system_error&) {
        // Cancelling makes the timer wait throw. This is counted before the refresh itself has
        // unwound, so a test that sees the count may still find the entry claimed.
        ++cancelled;
        throw;
      }
      co_return answer;
    };
  }
};

class StaticCacheRefresh : public ::testing::Test {
 protected:
  void SetUp() override { makeCache({}); }

  // Can be called again after the cache is dropped: it reopens the same directory and stores the
  // entry anew. The clock then stands at 50 h past its start, but the entry is again 25 h old.
  void makeCache(StaticCacheOptions options) {
    options.clock = clock;
    auto made = newStaticAssetCache(tmp.sub("cache"), std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    cache = *made;
    ASSERT_TRUE(cache->store(ns, key, answerOf(200, "text/css", "old")));
    clock->advance(25h);  // stale from here on
  }

  // The cache goes first, while the threads can still run what it cancels. stop() makes run()
  // return even with work pending, and the threads must be joined before they are destroyed.
  void TearDown() override {
    cache.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // A miss becomes a text that no test stores, so a comparison simply fails.
  std::string body() {
    auto hit = cache->load(ns, key);
    return hit ? hit->body : "<miss>";
  }
  // Taking the claim succeeds only if no refresh holds it. It is given back at once, or later
  // refreshes of the entry would be refused.
  bool refreshFree() {
    if (!cache->startRefresh(ns, key)) return false;
    cache->finishRefresh(ns, key);
    return true;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  // Must stay below `io` and `guard`: the threads start during member initialization and use both.
  // Without the guard, run() would return as soon as there was no work.
  std::vector<std::thread> threads = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 4; ++i) t.emplace_back([this] { io.run(); });
    return t;
  }();
  tavix::testing::TempDir tmp;
  std::shared_ptr<testing::ManualClock> clock =
      std::make_shared<testing::ManualClock>(base::Time::fromUnix(1714557600));
  std::shared_ptr<StaticAssetCache> cache;
  const std::string ns = newStaticCacheNamespace("3.1.0");
  const std::string key = staticCacheKey("/static/app.js", "v=1");
};

TEST_F(StaticCacheRefresh, OneRefreshPerEntryUnderConcurrentHits) {
  FakeRemote remote;
  remote.answer = answerOf(200, "application/javascript", "new");
  std::atomic<int> started{0};
  std::atomic<int> staleHits{0};
  std::vector<std::thread> pages;
  for (int i = 0; i < 8; ++i) {
    pages.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto hit = cache->load(ns, key);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->body, "old");
        if (!hit->stale) continue;
        ++staleHits;
        if (cache->refresh(io.get_executor(), ns, key, remote.fetch())) ++started;
      }
    });
  }
  for (auto& p : pages) p.join();
  // 8 threads times 5 loads: the remote is still held, so all 40 find the old entry stale, and the
  // one running refresh turns the others away.
  EXPECT_EQ(staleHits, 40);
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(eventually([&] { return remote.calls == 1; }));
  // Another entry refreshes independently.
  const std::string otherKey = staticCacheKey("/static/other.js", "");
  // Stored after the clock moved, so this entry is fresh. refresh() accepts it all the same;
  // checking for staleness is left to the caller.
  ASSERT_TRUE(cache->store(ns, otherKey, answerOf(200, "text/css", "o")));
  FakeRemote other;
  other.released = true;
  other.answer = answerOf(200, "text/css", "o2");
  EXPECT_TRUE(cache->refresh(io.get_executor(), ns, otherKey, other.fetch()));

  remote.released = true;
  ASSERT_TRUE(eventually([&] { return body() == "new"; }));
  // The new body can be seen before the claim is given back, so this needs its own wait.
  ASSERT_TRUE(eventually([&] { return refreshFree(); }));
  EXPECT_EQ(remote.calls, 1);
  auto hit = cache->load(ns, key);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->stale);
  EXPECT_EQ(hit->header[beast::http::field::content_type], "application/javascript");
  ASSERT_TRUE(eventually([&] { return cache->load(ns, otherKey)->body == "o2"; }));
}

TEST_F(StaticCacheRefresh, UnstorableAnswerKeepsOldEntry) {
  const struct {
    const char* name;
    std::optional<StaticAnswer> answer;
  } cases[] = {
      {"no answer", std::nullopt},
      {"404", answerOf(404, "text/css", "gone")},
      {"html", answerOf(200, "text/html", "<html>")},
      {"too large", answerOf(200, "text/css", std::string(static_cast<size_t>(kStaticCacheMaxBody) + 1, 'x'))},
  };
  for (const auto& c : cases) {
    FakeRemote remote;
    remote.released = true;
    remote.answer = c.answer;
    ASSERT_TRUE(cache->refresh(io.get_executor(), ns, key, remote.fetch())) << c.name;
    // The body does not change in these cases, so the freed claim is the only sign that the
    // refresh has ended. The next case needs it free too.
    ASSERT_TRUE(eventually([&] { return refreshFree(); })) << c.name;
    EXPECT_EQ(remote.calls, 1) << c.name;
    auto hit = cache->load(ns, key);
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ(hit->body, "old") << c.name;
    EXPECT_TRUE(hit->stale) << c.name;  // so the next hit tries again
  }
}

TEST_F(StaticCacheRefresh, ShutdownCancelsRunningRefreshes) {
  FakeRemote remote;  // never released
  ASSERT_TRUE(cache->refresh(io.get_executor(), ns, key, remote.fetch()));
  // Makes sure the fetch has begun; a refresh cancelled earlier would leave `cancelled` at 0.
  ASSERT_TRUE(eventually([&] { return remote.calls == 1; }));

  auto st = cache->shutdown(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(remote.cancelled, 1);
  EXPECT_TRUE(refreshFree());
  EXPECT_EQ(body(), "old");
  // No refresh starts after shutdown; the files still serve.
  FakeRemote late;
  late.released = true;
  EXPECT_FALSE(cache->refresh(io.get_executor(), ns, key, late.fetch()));
  // The refused refresh left no claim behind.
  EXPECT_TRUE(refreshFree());
}

TEST_F(StaticCacheRefresh, ShutdownReportsRefreshesThatDoNotStop) {
  // An executor that nobody runs: the refresh can neither run nor be
  // cancelled, and shutdown says so at its deadline.
  asio::io_context idle;
  FakeRemote remote;
  // Accepted although nothing runs it: the claim is taken at the call, the work only queued.
  ASSERT_TRUE(cache->refresh(idle.get_executor(), ns, key, remote.fetch()));
  auto st = cache->shutdown(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "static cache refreshes still running: 1");
  // Dropping the executor's work ends the refresh without a trace.
  cache.reset();
}

TEST_F(StaticCacheRefresh, RefreshStopsAtItsTimeLimit) {
  cache.reset();
  StaticCacheOptions options;
  // Measured in real time: the manual clock stands still while the refresh runs.
  options.refreshLimit = 30ms;
  makeCache(std::move(options));
  FakeRemote remote;  // never released
  ASSERT_TRUE(cache->refresh(io.get_executor(), ns, key, remote.fetch()));
  ASSERT_TRUE(eventually([&] { return remote.cancelled == 1; }));
  ASSERT_TRUE(eventually([&] { return refreshFree(); }));
  EXPECT_EQ(body(), "old");
}

TEST_F(StaticCacheRefresh, CacheGoneWhileRefreshRuns) {
  FakeRemote remote;
  remote.answer = answerOf(200, "text/css", "late");
  ASSERT_TRUE(cache->refresh(io.get_executor(), ns, key, remote.fetch()));
  ASSERT_TRUE(eventually([&] { return remote.calls == 1; }));
  // The destructor cancels without waiting; the refresh then ends on its own
  // with what it holds and stores nothing.
  cache.reset();
  ASSERT_TRUE(eventually([&] { return remote.cancelled == 1; }));
  // A second cache on the same directory shows what is really on disk.
  auto again = newStaticAssetCache(tmp.sub("cache"), {.clock = clock});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->load(ns, key)->body, "old");
}

TEST_F(StaticCacheRefresh, StartedFromANetworkThreadLikeTheProxy) {
  FakeRemote remote;
  remote.released = true;  // answers without waiting
  remote.answer = answerOf(200, "text/css", "fresh");
  auto started = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        auto hit = cache->open(ns, key);
        if (!hit || !hit->head.stale) co_return false;
        co_return cache->refresh(co_await asio::this_coro::executor, ns, key, remote.fetch());
      },
      asio::use_future);
  // A bounded wait turns a stuck coroutine into a failure; get() would block for good.
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(eventually([&] { return body() == "fresh"; }));
  ASSERT_TRUE(eventually([&] { return refreshFree(); }));
}

TEST_F(StaticCacheRefresh, AwaitableStoreRunsOffTheCallerThread) {
  const std::string otherKey = staticCacheKey("/x.css", "");
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto st = co_await cache->storeAsync(ns, otherKey, answerOf(200, "text/css", "async"));
        // Failures travel back as text, so the comparison at the end prints the reason.
        if (!st) co_return "store failed: " + st.error().message();
        auto hit = cache->load(ns, otherKey);
        auto miss = cache->load(ns, staticCacheKey("/missing.css", ""));
        if (miss) co_return "unexpected hit";
        co_return hit ? hit->body : "miss";
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), "async");
}

}  // namespace
}  // namespace tavix::gateway
