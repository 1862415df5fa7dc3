// The maintenance pass and the storage endpoints on a real folder tree with
// file times set explicitly and an injected clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "gateway/launcher/maintenance_service.h"
#include "gateway/launcher_fixture.h"
#include "platform/temp_dir.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using tavix::testing::TempDir;

// The moment all file ages are counted from. The service gets a clock set to it, so the wall clock
// has no part in which files count as old.
const base::Time kNow = base::Time::fromUnix(1'800'000'000);

// The times are set after writing, because writing would set them to the present again. An age of
// 2h gives access and modification times of kNow minus 7200 s. The ASSERT leaves only this helper
// when it fails; the calling test goes on.
void writeFile(const std::string& path, size_t size, std::chrono::seconds age) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  tavix::testing::writeAll(path, std::string(size, 'x'));
  const base::Time when = kNow.add(-age);
  const struct timespec times[2] = {{when.unixSeconds(), 0}, {when.unixSeconds(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as present whether or not its
  // target is.
  return ::lstat(path.c_str(), &st) == 0;
}

// A cache stand-in: its figures are fixed, clear empties them, and the test
// decides what prune and clear do meanwhile.
struct FakeCache final : CacheSpace {
  std::string folder;
  DiskUsage figures{1000, 4};
  std::function<void()> onPrune;
  std::function<void()> onClear;
  int prunes = 0;
  // Guards figures and prunes, which a pass on the service's own thread may touch while the test
  // reads them. The folder and the hooks are not guarded and must be set before the service
  // starts.
  std::mutex mu;

  std::string root() const override { return folder; }
  DiskUsage usage() override {
    std::lock_guard lock(mu);
    return figures;
  }
  base::Status prune(std::chrono::nanoseconds maxAge, int64_t byteLimit,
                     const std::function<bool()>& stopRequested) override {
    EXPECT_TRUE(stopRequested);
    EXPECT_EQ(maxAge, kCacheMaxAge);
    EXPECT_EQ(byteLimit, kCacheSizeLimitBytes);
    {
      std::lock_guard lock(mu);
      prunes++;
    }
    // Called without the lock, as a hook may block for long and usage() must stay answerable
    // meanwhile.
    if (onPrune) onPrune();
    return {};
  }
  base::Status clear() override {
    // Runs before the figures are emptied, which lets a test change the disk in the middle of a
    // cleanup.
    if (onClear) onClear();
    std::lock_guard lock(mu);
    figures = {};
    return {};
  }
};

// data/ holds the cache folder and the interrupted writes, local/logs the
// launcher's logs.
struct Tree {
  // Has to come first: the paths below are made from it while the members are initialized.
  TempDir dir;
  std::string data = dir.sub("data");
  std::string logs = dir.sub("local/logs");
  std::string outside = dir.sub("outside.tmp");
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();

  Tree() {
    // The service is given no data folder. It takes the parent of the cache folder for it, so this
    // path decides where temporary files are looked for.
    cache->folder = data + "/remote-static-cache";
    std::filesystem::create_directories(cache->folder);
    writeFile(logs + "/launcher.log", 100, 30 * 24h);  // the open log, however old
    writeFile(logs + "/launcher.log.1", 200, 2h);
    // The ages lie on either side of the automatic limits: logs of 8 days go and those of 2 hours
    // stay, ".tmp" files of 2 days go and those of 2 hours stay.
    writeFile(logs + "/old/crash.txt", 300, 8 * 24h);
    writeFile(data + "/state.json.a1.tmp", 10, 2 * 24h);
    // Upper-case ending in a subfolder: the match must ignore case and look below the top level.
    writeFile(data + "/ssh-secrets/k.B2.TMP", 20, 2 * 24h);
    writeFile(data + "/deep/er/still/x.tmp", 40, 2h);
    writeFile(data + "/writing.tmp", 80, 10s);       // a write under way
    writeFile(data + "/state.json", 1000, 2 * 24h);  // not temporary
    writeFile(data + "/x.tmp/inside", 7, 2 * 24h);   // a folder named like one
    writeFile(outside, 5000, 2 * 24h);
    // Following this link would add 5000 bytes to the sums, or remove a file outside the data
    // folder.
    std::filesystem::create_symlink(outside, data + "/link.tmp");
    // A pipe has no content to count, and opening one can block, so the name alone must not be
    // enough.
    EXPECT_EQ(::mkfifo((data + "/pipe.tmp").c_str(), 0600), 0);
  }

  // An empty logDir stands for the tree's own log folder. The file in use remains launcher.log
  // there, whatever folder is passed. The cache is shared with the service, so the test can go on
  // reading its counters.
  MaintenanceService service(std::string logDir = "") {
    MaintenanceService::Parts parts;
    parts.cache = cache;
    parts.logDir = logDir.empty() ? logs : logDir;
    parts.currentLog = logs + "/launcher.log";
    parts.clock = std::make_shared<testing::ManualClock>(kNow);
    parts.logger = testing::quietLogger();
    return MaintenanceService(std::move(parts));
  }
};

TEST(Maintenance, CountsOnlyRegularLogAndTmpFilesOnce) {
  Tree t;
  auto m = t.service();
  EXPECT_EQ(m.dataRoot(), t.data);
  const DiskUsage usage = m.temporaryUsage();
  // Logs 100+200+300, ".tmp" files 10+20+40+80: no link, pipe, folder or
  // other file of the data directory.
  EXPECT_EQ(usage.bytes, 750);
  EXPECT_EQ(usage.files, 7);
  const MaintenanceStats stats = m.stats();
  EXPECT_EQ(stats.cache.bytes, 1000);
  EXPECT_EQ(stats.temp.files, 7);

  // A log folder that is the data directory itself counts each file once:
  // all six regular files there, the ".tmp" ones not twice.
  auto nested = t.service(t.data);
  EXPECT_EQ(nested.temporaryUsage().files, 6);
  // 10+20+40+80 for the temporary files, 1000 for state.json and 7 for the file inside x.tmp.
  // Counting the ".tmp" files twice would give 1307 bytes and 10 files.
  EXPECT_EQ(nested.temporaryUsage().bytes, 1157);
}

TEST(Maintenance, AutomaticPassRemovesByAgeAndKeepsWhatIsInUse) {
  Tree t;
  auto m = t.service();
  // Runs the pass on the calling thread, so its effects can be checked right after it.
  m.runAutomatic();
  EXPECT_EQ(t.cache->prunes, 1);
  EXPECT_TRUE(exists(t.logs + "/launcher.log"));
  EXPECT_TRUE(exists(t.logs + "/launcher.log.1"));
  EXPECT_FALSE(exists(t.logs + "/old/crash.txt"));
  // The folder stays although its last file is gone.
  EXPECT_TRUE(exists(t.logs + "/old"));
  EXPECT_FALSE(exists(t.data + "/state.json.a1.tmp"));
  EXPECT_FALSE(exists(t.data + "/ssh-secrets/k.B2.TMP"));
  // Two hours is too young for the automatic pass; a cleanup asked for by hand does remove this
  // file, as the next test shows.
  EXPECT_TRUE(exists(t.data + "/deep/er/still/x.tmp"));
  EXPECT_TRUE(exists(t.data + "/writing.tmp"));
}

TEST(Maintenance, CleanupModes) {
  Tree t;
  auto m = t.service();

  auto temp = m.cleanup("temp");
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(temp->mode, "temp");
  // Everything but the open log and the write under way: 200+300+10+20+40.
  EXPECT_EQ(temp->freedBytes, 570);
  // The open log with 100 bytes and the write under way with 80, so 750 - 180 = 570 were freed.
  EXPECT_EQ(temp->after.temp.bytes, 180);
  EXPECT_EQ(temp->after.temp.files, 2);
  EXPECT_EQ(temp->after.cache.bytes, 1000);
  for (const std::string& kept : {t.logs + "/launcher.log", t.data + "/writing.tmp", t.data + "/state.json",
                                  t.data + "/x.tmp/inside", t.data + "/link.tmp", t.data + "/pipe.tmp", t.outside})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_FALSE(exists(t.data + "/deep/er/still/x.tmp"));

  auto again = m.cleanup("temp");
  ASSERT_TRUE(again);
  // The two files left are still in use, so a second run finds nothing to remove.
  EXPECT_EQ(again->freedBytes, 0);

  // Blanks around the mode are trimmed, and the result names the trimmed mode.
  auto cache = m.cleanup("  cache\t");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->mode, "cache");
  EXPECT_EQ(cache->freedBytes, 1000);
  EXPECT_EQ(cache->after.cache.files, 0);

  auto bad = m.cleanup("logs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported cleanup mode");
}

TEST(Maintenance, FreedBytesNeverNegativeWhenUsageGrowsMeanwhile) {
  Tree t;
  t.cache->figures = {10, 1};
  t.cache->onClear = [&] { writeFile(t.data + "/grown.tmp", 5000, 0s); };
  auto m = t.service();
  auto result = m.cleanup("all");
  ASSERT_TRUE(result);
  // Before the cleanup the usage is 10+750 = 760. Afterwards it is 180+5000 = 5180, as the new
  // file is too fresh to be removed. The difference of -4420 is reported as 0.
  EXPECT_EQ(result->freedBytes, 0);
  EXPECT_TRUE(exists(t.data + "/grown.tmp"));
}

TEST(Maintenance, WithoutCacheEverythingIsZeroAndNothingIsRemoved) {
  Tree t;
  MaintenanceService::Parts parts;
  // The log folder is given but the cache is not. Without a cache there is no data folder either,
  // and the service then leaves even the old log alone.
  parts.logDir = t.logs;
  parts.logger = testing::quietLogger();
  MaintenanceService m(std::move(parts));
  m.start();
  const MaintenanceStats stats = m.stats();
  EXPECT_EQ(stats.cache.bytes + stats.cache.files + stats.temp.bytes + stats.temp.files, 0);
  auto result = m.cleanup("all");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->freedBytes, 0);
  EXPECT_TRUE(exists(t.logs + "/old/crash.txt"));
  m.shutdown();
}

TEST(Maintenance, ShutdownCutsARunningPassShort) {
  Tree t;
  std::mutex mu;
  std::condition_variable cv;
  bool pruning = false;
  // Filled in after the service exists, as the hook is made first. It is set before start(), so
  // the pass cannot meet a null pointer.
  MaintenanceService* service = nullptr;
  // The pass is held inside the cache step until shutdown has begun.
  t.cache->onPrune = [&] {
    {
      std::lock_guard lock(mu);
      pruning = true;
    }
    cv.notify_all();
    const auto limit = std::chrono::steady_clock::now() + 60s;  // safety net only
    while (!service->stopRequested() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  };
  // Declared after the mutex, the condition variable and the flag that the hook uses, so it is
  // destroyed before them.
  auto m = t.service();
  service = &m;
  m.start();
  {
    std::unique_lock lock(mu);
    // The predicate also covers a pass that reached the hook before this wait began, whose
    // notification would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return pruning; }));
  }
  // Raises the stop flag, which lets the hook return. The checks below depend on the pass having
  // ended by the time this returns.
  m.shutdown();
  EXPECT_TRUE(m.stopRequested());
  // The temporary step never ran: even the old files are still there.
  EXPECT_TRUE(exists(t.logs + "/old/crash.txt"));
  EXPECT_TRUE(exists(t.data + "/state.json.a1.tmp"));
  m.start();  // no second life
  // Still the one prune from before the shutdown, so the second start() ran no pass.
  EXPECT_EQ(t.cache->prunes, 1);
}

// The endpoints of a launcher without a static cache: the lock first, then
// zero usage with the fixed limits and the request errors.
TEST(MaintenanceEndpoints, AnswerWithoutACache) {
  testing::LauncherFixture f;
  std::unique_ptr<testing::RawClient> client = std::make_unique<testing::RawClient>(f.port());
  std::string cookie;
  // Sends over one kept connection and stores the cookie from the replies, so the calls after the
  // PIN set-up run unlocked.
  const auto call = [&](std::string_view method, std::string_view path, std::string_view body = "") {
    std::string req = std::string(method) + " /api" + std::string(path) + " HTTP/1.1\r\nHost: " + f.appHost() +
                      "\r\nOrigin: http://" + f.appHost() + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    auto r = client->roundTrip(req);
    if (!r.msg.keep_alive()) client = std::make_unique<testing::RawClient>(f.port());
    const std::string set = r.header("Set-Cookie");
    if (!set.empty()) cookie = set.substr(0, set.find(';'));
    return r;
  };
  EXPECT_EQ(call("GET", "/maintenance").status, 401);
  EXPECT_EQ(call("POST", "/maintenance/cleanup", R"({"mode":"all"})").status, 401);
  ASSERT_EQ(call("POST", "/pin/setup", R"({"pin":"123456","confirm":"123456"})").status, 200);

  // The limits are reported even without a cache: 536870912 bytes are 512 MiB, and 2592000 seconds
  // are 30 days.
  const std::string zero =
      R"({"cache_bytes":0,"cache_files":0,"temp_bytes":0,"temp_files":0,"cache_limit_bytes":536870912,"cache_max_age_seconds":2592000})";
  EXPECT_EQ(call("GET", "/maintenance").msg.body(), "{\"data\":" + zero + ",\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/maintenance/cleanup", R"({"mode":" all "})").msg.body(),
            R"({"data":{"mode":"all","freed_bytes":0,"stats":)" + zero + "},\"ok\":true}\n");
  // The second string is looked for inside the body. The first case gives the whole object without
  // its final newline; the two others pin down just the code and leave the wording of the parse
  // error open.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"mode":"logs"})", R"({"code":"cleanup_failed","error":"unsupported cleanup mode","ok":false,"status":400})"},
      {R"({"mode":"all","x":1})", R"("code":"bad_json")"},
      {"{", R"("code":"bad_json")"},
  };
  for (const auto& [body, expected] : failures) {
    auto r = call("POST", "/maintenance/cleanup", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.msg.body().find(expected), std::string::npos) << r.msg.body();
  }
}

}  // namespace
}  // namespace tavix::gateway
