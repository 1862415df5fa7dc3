/*
 * Measures and trims the disk space of the asset cache, the log folder and the ".tmp" files of the
 * data directory. One thread runs a pass, then sleeps on the condition variable until the interval
 * is over or shutdown wakes it. Cleanups on request go through the same cleanTemporary as that
 * pass, only with ages of zero. The atomic stop flag links them all: the walks that delete ask it
 * before each file.
 */
#include "gateway/launcher/maintenance_service.h"

#include <unistd.h>

#include <set>

#include "base/text.h"
#include "gateway/launcher/regular_files.h"
#include "platform/paths.h"

namespace tavix::gateway {
namespace {

// Looks at the last path segment only, in any case: "/data/State.TMP" matches, while
// "/data/x.tmp/state" does not.
bool isTempName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = base::toLowerAscii(slash == std::string::npos ? path : path.substr(slash + 1));
  return base::endsWith(name, ".tmp");
}

// Whether a file last written at `modTime` is older than `age` at `now`; an
// age of 0 or less takes every file.
bool olderThan(const base::Time& now, const base::Time& modTime, std::chrono::seconds age) {
  return age.count() <= 0 || now.since(modTime) > age;
}

}  // namespace

MaintenanceService::MaintenanceService(Parts parts)
    : cache_(std::move(parts.cache)),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<base::SystemClock>()),
      logger_(std::move(parts.logger)) {
  // Without a cache the folder paths stay empty, and an empty path is what makes the walks below
  // skip their folder.
  if (!cache_) return;
  const std::string root(base::trimSpace(cache_->root()));
  // A cache root of "/data/cache/" is first cleaned to "/data/cache", so that its parent comes out
  // as the data directory and not as the cache folder itself.
  if (!root.empty()) dataRoot_ = cleanPath(platform::parentDirectory(cleanPath(root)));
  const std::string logDir(base::trimSpace(parts.logDir));
  if (!logDir.empty()) logDir_ = cleanPath(logDir);
  if (!parts.currentLog.empty()) currentLog_ = cleanPath(parts.currentLog);
}

MaintenanceService::~MaintenanceService() { shutdown(); }

void MaintenanceService::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_ || !cache_) return;
  started_ = true;
  task_ = std::thread([this] { loop(); });
}

void MaintenanceService::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Set under the mutex: otherwise the flag could change between the loop's check and its wait,
    // and the wake-up would be lost for a whole interval.
    stop_ = true;
  }
  wake_.notify_all();
  // Joined after the mutex is released, because the loop needs it to finish its wait.
  if (task_.joinable()) task_.join();
}

void MaintenanceService::loop() {
  while (!stopping()) {
    runAutomatic();
    std::unique_lock lock(mu_);
    // Answers true only when stopping; a timeout answers false and leads to the next pass.
    if (wake_.wait_for(lock, kMaintenanceInterval, [this] { return stopping(); })) break;
  }
}

void MaintenanceService::runAutomatic() {
  if (!cache_ || stopping()) return;
  if (auto st = cache_->prune(kCacheMaxAge, kCacheSizeLimitBytes, [this] { return stopping(); }); !st)
    logger_.logf("automatic static cache cleanup failed: %s", st.error().message().c_str());
  if (stopping()) return;
  (void)cleanTemporary(kAutomaticLogMaxAge, kAutomaticTempMaxAge);
}

DiskUsage MaintenanceService::temporaryUsage() {
  DiskUsage usage;
  // A ".tmp" file in a log folder inside the data directory is met by both walks; its cleaned path
  // lets it count once.
  std::set<std::string> seen;
  const auto count = [&](const RegularFile& file) {
    if (seen.insert(cleanPath(file.path)).second) {
      usage.bytes += file.size;
      usage.files++;
    }
    return true;
  };
  if (!logDir_.empty()) walkRegularFiles(logDir_, count);
  if (!dataRoot_.empty()) {
    // Other files answer true uncounted, which keeps the walk going.
    walkRegularFiles(dataRoot_, [&](const RegularFile& file) { return !isTempName(file.path) || count(file); });
  }
  return usage;
}

DiskUsage MaintenanceService::cleanTemporary(std::chrono::seconds logAge, std::chrono::seconds tempAge) {
  // One instant serves both walks, so a long cleanup does not age files as it goes.
  const base::Time now = clock_->now();
  // Between files the walk asks whether the launcher is going away.
  if (!logDir_.empty()) {
    walkRegularFiles(logDir_, [&](const RegularFile& file) {
      if (stopping()) return false;
      // Unlike on some systems, an open file can be deleted here: the log
      // being written is left alone by name.
      if (cleanPath(file.path) != currentLog_ && olderThan(now, file.modTime, logAge)) ::unlink(file.path.c_str());
      return true;
    });
  }
  if (!dataRoot_.empty() && !stopping()) {
    walkRegularFiles(dataRoot_, [&](const RegularFile& file) {
      if (stopping()) return false;
      // The grace period matters when tempAge is 0: a file written 30 seconds ago counts as old
      // enough, but 30 is below 60 and it stays.
      if (isTempName(file.path) && olderThan(now, file.modTime, tempAge) &&
          now.since(file.modTime) >= kTempWriteGrace) {
        ::unlink(file.path.c_str());
      }
      return true;
    });
  }
  return temporaryUsage();
}

MaintenanceStats MaintenanceService::stats() {
  MaintenanceStats out;
  if (!cache_) return out;
  out.cache = cache_->usage();
  out.temp = temporaryUsage();
  return out;
}

base::Result<CleanupResult> MaintenanceService::cleanup(std::string_view rawMode) {
  const std::string mode(base::trimSpace(rawMode));
  if (mode != "cache" && mode != "temp" && mode != "all") return base::failMsg(std::string(kUnsupportedCleanupMode));
  const MaintenanceStats before = stats();
  if (cache_ && mode != "temp") {
    // With mode "all", a failure here returns before any temporary file is touched.
    if (auto st = cache_->clear(); !st) return base::fail(st.error());
  }
  if (cache_ && mode != "cache") (void)cleanTemporary(std::chrono::seconds(0), std::chrono::seconds(0));
  CleanupResult result;
  result.mode = mode;
  result.after = stats();
  // Files written meanwhile can outweigh the removals: 150 bytes before and 180 after give -30,
  // reported as 0.
  const int64_t freed = (before.cache.bytes + before.temp.bytes) - (result.after.cache.bytes + result.after.temp.bytes);
  result.freedBytes = freed > 0 ? freed : 0;
  return result;
}

}  // namespace tavix::gateway
