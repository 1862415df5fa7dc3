// The two halves of StaticAssetCache that background refreshes share with
// it: the files (owned jointly, so a refresh that outlives the cache still
// has them) and the bookkeeping of refreshes and of the worker pool.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "gateway/workspace/static_cache/static_cache.h"

namespace tavix::gateway {

struct StaticAssetCache::Files {
  std::string root;
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<platform::FileSystem> fileSystem;
  std::chrono::nanoseconds freshFor;
  std::chrono::nanoseconds maxAge;
  // Read for load and usage, write for store, prune and clear.
  std::shared_mutex fileMu;

  std::optional<StaticCacheFileHit> open(std::string_view ns, std::string_view key);
  std::optional<StaticCacheHit> load(std::string_view ns, std::string_view key);
  base::Status store(std::string_view ns, std::string_view key, const StaticAnswer& answer);
  StaticCachePruneResult prune(std::chrono::nanoseconds maxAge, int64_t byteLimit,
                               const std::function<bool()>& stopRequested);
  StaticCacheUsage usage();
  base::Status clear();
  StaticCacheUsage usageWithoutLock();
};

struct StaticAssetCache::Background {
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  // Guards everything below; never held across file or network work.
  std::mutex mu;
  std::condition_variable changed;
  // Refreshes under way, each "namespace NUL key".
  std::set<std::string> refreshing;
  std::map<uint64_t, Task> tasks;
  uint64_t nextTask = 0;
  bool closed = false;
  // The cache's worker pool; null once the cache is gone.
  asio::thread_pool* pool = nullptr;
  std::chrono::milliseconds refreshLimit{30000};

  bool start(std::string_view ns, std::string_view key);
  void finish(std::string_view ns, std::string_view key);
};

}  // namespace tavix::gateway
