// What the launcher's own pages need of the servers area, handed to the
// launcher at construction: the live part of each dashboard row, the poll
// that drives background refreshes, and the reset of a server whose route
// the launcher's route change moved.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"

namespace tavix::gateway {

class ServerFleet {
 public:
  virtual ~ServerFleet() = default;

  // Every server's last recorded status, copied at once.
  virtual std::map<std::string, model::ServerStatus> statusSnapshot() = 0;
  // The status of a server from its raw entry, its record and its cached
  // figures (any may be absent).
  virtual model::ServerStatus composeStatus(const std::string& id, std::optional<model::ServerStatus> raw,
                                            const model::Server* stored,
                                            const model::MetricsSnapshot* cached) const = 0;

  struct LiveState {
    // A workspace session is open.
    bool workspace = false;
    // Route fingerprints of the live sessions (workspace, metric); blank
    // for none.
    std::vector<std::string> routeFingerprints;
    // A rejected password is on record: background checks leave it alone.
    bool authFailed = false;
  };
  // Every server with anything live; one missing from it has nothing.
  virtual std::map<std::string, LiveState> liveSessions() = 0;
  virtual int activeSessionCount() = 0;

  // Queues a background refresh of the record when one is due.
  virtual void maybeRefresh(const model::Server& record) = 0;
  // Drops everything live of the server: its settings no longer hold.
  virtual void resetServerRuntime(const std::string& id) = 0;
};

}  // namespace tavix::gateway
