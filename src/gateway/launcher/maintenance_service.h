// Keeps the launcher's disk use within bounds: the static asset cache of
// proxied admin UIs, the log folder and the interrupted writes (".tmp")
// left in the data directory. A background pass prunes them at start and
// then once a day; the settings view reads the figures and empties either
// on request.
//
// Without a static cache there is nothing to keep: every figure is zero and
// every cleanup frees nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tavix::gateway {

inline constexpr int64_t kCacheSizeLimitBytes = 536870912;
inline constexpr std::chrono::seconds kCacheMaxAge{2592000};
inline constexpr std::chrono::seconds kAutomaticLogMaxAge{604800};
inline constexpr std::chrono::seconds kAutomaticTempMaxAge{86400};
inline constexpr std::chrono::hours kMaintenanceInterval{24};
// A ".tmp" file this young may be a write still under way (the state
// store's or a secret store's): no cleanup removes it.
inline constexpr std::chrono::seconds kTempWriteGrace{60};

inline constexpr std::string_view kUnsupportedCleanupMode = "unsupported cleanup mode";

struct DiskUsage {
  int64_t bytes = 0;
  int64_t files = 0;
};

// What the maintenance pass asks of the static asset cache; the composition
// root hands over the cache behind it.
class CacheSpace {
 public:
  virtual ~CacheSpace() = default;
  // The cache's folder; its parent is the data directory.
  virtual std::string root() const = 0;
  virtual DiskUsage usage() = 0;
  // Removes entries unused for longer than maxAge, then the least recently
  // used until at most byteLimit bytes remain; stops removing once
  // stopRequested answers true.
  virtual base::Status prune(std::chrono::nanoseconds maxAge, int64_t byteLimit,
                             const std::function<bool()>& stopRequested) = 0;
  // Removes every entry.
  virtual base::Status clear() = 0;
};

struct MaintenanceStats {
  DiskUsage cache;
  DiskUsage temp;
};

struct CleanupResult {
  std::string mode;
  int64_t freedBytes = 0;
  MaintenanceStats after;
};

class MaintenanceService {
 public:
  struct Parts {
    // Null: no static cache, and nothing else is looked after either.
    std::shared_ptr<CacheSpace> cache;
    // The launcher log's folder; empty when there is none.
    std::string logDir;
    // The log the running launcher writes to: it stays.
    std::string currentLog;
    std::shared_ptr<const base::Clock> clock;
    base::Logger logger;
  };
  explicit MaintenanceService(Parts parts);
  // Stops the background pass.
  ~MaintenanceService();
  MaintenanceService(const MaintenanceService&) = delete;
  MaintenanceService& operator=(const MaintenanceService&) = delete;

  // Starts the background pass once (with a cache only); the first pass
  // runs at once.
  void start();
  // Stops the background pass and waits for it. A pass under way, and any
  // cleanup running meanwhile, stops before its next file, so this takes
  // no longer than one file's removal. No start follows.
  void shutdown();

  // One automatic pass: the cache pruned by age and size, log files older
  // than a week and ".tmp" files older than a day removed.
  void runAutomatic();
  // Log files and ".tmp" files of the data directory; never fails.
  DiskUsage temporaryUsage();
  // Removes log files older than logAge and ".tmp" files older than tempAge
  // (an age of 0 or less: every one) and answers what remains. The current
  // log and ".tmp" files younger than a minute always stay.
  DiskUsage cleanTemporary(std::chrono::seconds logAge, std::chrono::seconds tempAge);
  MaintenanceStats stats();
  // mode "cache", "temp" or "all" (trimmed); freed bytes never below 0.
  base::Result<CleanupResult> cleanup(std::string_view mode);

  // Whether shutdown has begun.
  bool stopRequested() const { return stop_.load(); }
  const std::string& dataRoot() const { return dataRoot_; }

 private:
  void loop();
  bool stopping() const { return stop_.load(); }

  std::shared_ptr<CacheSpace> cache_;
  std::string dataRoot_;
  std::string logDir_;
  std::string currentLog_;
  std::shared_ptr<const base::Clock> clock_;
  base::Logger logger_;

  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards started_, stopped_ and the wake-up
  std::condition_variable wake_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace tavix::gateway
