// What background refreshes learn (figures, the remote's version and
// instance id) is gathered for up to a second and written in one save, so
// a thousand refreshes ending close together do not rewrite the state file
// a thousand times. User edits never wait here: they are saved at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "http/background_tasks.h"
#include "model/records.h"
#include "store/store.h"

namespace tavix::gateway {

class GatheredSaves {
 public:
  GatheredSaves(std::shared_ptr<store::Store> store, base::Logger logger, boost::asio::thread_pool& blocking,
                http::BackgroundTasks& tasks);

  // Figures for the state file's cache.
  void cacheMetrics(const std::string& id, const model::MetricsSnapshot& snapshot);
  // What a refresh learned of a stored server, saved with the next flush
  // (after another change of the same server, if any).
  void gatherServerChange(const std::string& id, store::ServerChange change);
  // Writes what is gathered at once (at shutdown, after the background
  // tasks have stopped).
  void flushNow();

 private:
  void scheduleFlush();
  boost::asio::awaitable<void> flushSoon();

  std::shared_ptr<store::Store> store_;
  base::Logger logger_;
  boost::asio::thread_pool& blocking_;
  http::BackgroundTasks& tasks_;

  std::mutex mu_;  // guards pendingMetrics_, pendingChanges_, flushScheduled_
  std::map<std::string, model::MetricsSnapshot> pendingMetrics_;
  std::map<std::string, store::ServerChange> pendingChanges_;
  bool flushScheduled_ = false;
};

}  // namespace tavix::gateway
