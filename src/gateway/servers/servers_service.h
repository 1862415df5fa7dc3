// The servers area put together: the live statuses and their refresh
// (StatusRefresh), the sign-ins and sessions (ServerSignIn) and the stored
// records and their edits (ServerRecords), over the pieces they share (the
// status board, the generations, the gathered saves, the TLS trust
// tickets). Routes come from the RoutingService and workspace sessions live
// in the ConnectionManager, both handed over at construction; the launcher
// sees the area as a ServerFleet.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/launcher/server_fleet.h"
#include "gateway/routing/routing_service.h"
#include "gateway/servers/gathered_saves.h"
#include "gateway/servers/metrics_sessions.h"
#include "gateway/servers/server_generations.h"
#include "gateway/servers/server_reach.h"
#include "gateway/servers/server_statuses.h"
#include "gateway/servers/servers_records.h"
#include "gateway/servers/servers_shared.h"
#include "gateway/servers/sign_in.h"
#include "gateway/servers/status_refresh.h"
#include "gateway/servers/tls_trust.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/workspace/terminal/server_terminals.h"
#include "http/background_tasks.h"
#include "linkclient/client.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

class ServersService final : public ServerFleet {
 public:
  using Parts = ServersShared;
  explicit ServersService(Parts parts);
  ~ServersService() override;

  // ServerFleet.
  std::map<std::string, model::ServerStatus> statusSnapshot() override;
  model::ServerStatus composeStatus(const std::string& id, std::optional<model::ServerStatus> raw,
                                    const model::Server* stored, const model::MetricsSnapshot* cached) const override;
  std::map<std::string, LiveState> liveSessions() override;
  int activeSessionCount() override;
  void maybeRefresh(const model::Server& record) override;
  // Drops the server's sessions, status and failure mark, and moves its
  // generation on so that work begun for the old settings keeps nothing.
  void resetServerRuntime(const std::string& id) override;

  std::optional<model::Server> storedServer(const std::string& id) const;

  ServerStatuses& statuses() { return statuses_; }
  ServerReach& reach() { return reach_; }
  StatusRefresh& statusRefresh() { return refresh_; }
  ServerSignIn& signIn() { return signIn_; }
  ServerRecords& records() { return records_; }
  MetricSessionManager& metricSessions() { return signIn_.metricSessions(); }
  // Writes what refreshes still have gathered for the state file at once
  // (at shutdown, after the background tasks have stopped).
  void flushGatheredNow() { gathered_.flushNow(); }

 private:
  std::shared_ptr<store::Store> store_;
  ConnectionManager& connections_;

  // Declared in the order they are built: each is handed the ones above it.
  ServerReach reach_;
  ServerStatuses statuses_;
  ServerGenerations generations_;
  GatheredSaves gathered_;
  // Single-use TLS trust tickets issued by connection tests.
  TlsTrustTickets tickets_;
  ServerSignIn signIn_;
  StatusRefresh refresh_;
  ServerRecords records_;
};

}  // namespace tavix::gateway
