// The last recorded live status of each stored server, and how a status is
// shown: what the record and the state file's cached figures add to it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/time.h"
#include "model/records.h"
#include "store/store.h"

namespace tavix::gateway {

class ServerStatuses {
 public:
  explicit ServerStatuses(std::shared_ptr<store::Store> store);

  // The status of a server from its raw entry, its record and its cached
  // figures (any may be absent).
  static model::ServerStatus compose(const std::string& id, std::optional<model::ServerStatus> raw,
                                     const model::Server* stored, const model::MetricsSnapshot* cached);
  // The recorded status as shown, with the stored record and figures.
  model::ServerStatus status(const std::string& id);
  void set(model::ServerStatus st);
  void erase(const std::string& id);
  std::map<std::string, model::ServerStatus> snapshot();
  // When the server was last checked (the zero time when never).
  base::Time checkedAt(const std::string& id);
  // Shows the state file's figures of the server, when it has any.
  bool applyCachedMetrics(model::ServerStatus& st, const std::string& id);

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_mutex mu_;  // guards statuses_
  std::map<std::string, model::ServerStatus> statuses_;
};

}  // namespace tavix::gateway
