// The stored server records and their edits: create, update, delete,
// clone and reorder, the saved password, and the editor's connection test.
// Create and update are each one transaction over the state file, the
// credential vault and the proxy secrets: a failing step undoes the earlier
// ones. Failures carry a kind of servers_errors.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "gateway/routing/proxy_transaction.h"
#include "gateway/routing/routing_service.h"
#include "gateway/servers/editor_connection_check.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/servers/servers_shared.h"
#include "gateway/servers/tls_trust.h"
#include "model/records.h"
#include "route/dialer.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

class ServerReach;
class ServerSignIn;
class StatusRefresh;

class ServerRecords {
 public:
  struct Parts : ServersShared {
    ServerReach* reach = nullptr;
    TlsTrustTickets* tickets = nullptr;
    // A saved edit drops what was live of the old settings and checks the
    // new record when it is due.
    ServerSignIn* signIn = nullptr;
    StatusRefresh* refresh = nullptr;
  };
  explicit ServerRecords(Parts parts);

  boost::asio::awaitable<base::Result<model::Server>> createServerRecord(ServerInput input);
  boost::asio::awaitable<base::Result<model::Server>> updateServerRecord(model::Server old, ServerInput input);
  boost::asio::awaitable<base::Status> deleteServerRecord(model::Server stored);
  boost::asio::awaitable<base::Result<ServerCloneSource>> cloneSourceOf(model::Server stored);
  boost::asio::awaitable<base::Status> reorderServers(std::vector<std::string> serverIds);
  boost::asio::awaitable<base::Result<std::optional<std::string>>> savedPassword(std::string id);
  // The editor's connection test (editor_connection_check.cpp).
  boost::asio::awaitable<base::Result<ConnectionTestReply>> testServerConnection(ServerConnectionTestInput input);

 private:
  // The change of the saved proxy password planned for the record's new
  // route (record.route becomes the route to store), and that route
  // resolved; a failed resolution undoes the plan.
  struct PlannedServerRoute {
    ProxyRouteTransaction tx;
    ResolvedRoute route;
  };
  boost::asio::awaitable<base::Result<PlannedServerRoute>> planServerRoute(std::string ownerId, std::string typedProxy,
                                                                           bool saveProxy, model::Server& record);
  // The runtime record and its verified TLS identity before a save; the
  // route change is rolled back when this fails.
  boost::asio::awaitable<base::Result<model::Server>> verifyBeforeSave(model::Server record, const ResolvedRoute& route,
                                                                       TlsTrustInput trust, ProxyRouteTransaction& tx,
                                                                       route::Deadline deadline);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<base::RandomSource> random_;
  base::Logger logger_;
  boost::asio::thread_pool& blocking_;
  RoutingService& routing_;
  ServerReach& reach_;
  TlsTrustTickets& tickets_;
  ServerSignIn& signIn_;
  StatusRefresh& refresh_;
};

}  // namespace tavix::gateway
