// What every owner of the servers area is built from: the launcher's
// stores, clocks and pools, and the other areas the servers area calls. Each
// owner's own Parts adds the area's pieces it works with.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/routing/routing_service.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/workspace/terminal/server_terminals.h"
#include "http/background_tasks.h"
#include "linkclient/client.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

struct ServersShared {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<security::CredentialStore> credentials;  // may be null
  std::shared_ptr<base::RandomSource> random;
  std::shared_ptr<const base::Clock> clock;
  base::Logger logger;
  // Trust roots and clock of the TLS checks of remote instances.
  linkclient::TlsEnv remoteTls;
  // Blocking store and secret-file work, and the tracked tasks no request
  // waits for (shutdown waits for them).
  boost::asio::thread_pool* blocking = nullptr;
  http::BackgroundTasks* tasks = nullptr;
  RoutingService* routing = nullptr;
  ConnectionManager* connections = nullptr;
  // The running terminals, closed with their server's session.
  ServerTerminals* terminals = nullptr;
  // The application's URL ("" before the listener has a port).
  std::function<std::string()> appUrl;
  // The disk cache of proxied static files every session uses; may be null.
  std::shared_ptr<StaticAssetCache> staticCache;
};

class ServerReach;
class ServerStatuses;
class ServerGenerations;
class GatheredSaves;

// The shared collaborators with the pieces of server state that sign-ins
// and refreshes both work on (ServersService builds and owns them).
struct ServersWork : ServersShared {
  ServerReach* reach = nullptr;
  ServerStatuses* statuses = nullptr;
  ServerGenerations* generations = nullptr;
  GatheredSaves* gathered = nullptr;
};

}  // namespace tavix::gateway
