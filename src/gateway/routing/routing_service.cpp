/*
 * Ties the state store, the proxy secret store and the per-owner turns together behind coroutines
 * for request handlers. A route change goes through prepareProxyRoute and applyProxyTransaction,
 * with restoreProxyTransaction as the way back; deleting a secret takes a turn of its own. The old
 * route is read from the state store here, so callers pass only the new one.
 */
#include "gateway/routing/routing_service.h"

#include "gateway/routing/tavix_resolver.h"

namespace tavix::gateway {

namespace asio = boost::asio;

RoutingService::RoutingService(std::shared_ptr<const store::Store> store,
                               std::shared_ptr<security::ProxySecretStore> proxySecrets,
                               std::string tavixResolverBaseUrl, base::Logger logger)
    : store_(std::move(store)),
      proxySecrets_(std::move(proxySecrets)),
      tavixResolverBaseUrl_(std::move(tavixResolverBaseUrl)),
      logger_(std::move(logger)) {}

asio::awaitable<base::Result<ProxyRouteTransaction>> RoutingService::prepareProxyRoute(std::string ownerId,
                                                                                       std::string typedPassword,
                                                                                       bool savePassword,
                                                                                       model::RoutePolicy newRoute,
                                                                                       route::Deadline deadline) {
  // Without this the wait for the owner's turn would have no limit.
  if (!deadline) deadline = route::deadlineIn(kProxyRouteTurnWait);
  // The reader runs later on a worker thread, so it holds its own store pointer and its own copy
  // of the id, which is moved away in the call below.
  std::shared_ptr<const store::Store> stored = store_;
  // The launcher's route, a server's or an SSH entry's; a record that is
  // being created has none yet and starts from a direct route.
  auto readStored = [stored, ownerId]() -> base::Result<model::RoutePolicy> {
    if (ownerId == kLauncherRouteOwner) return stored->snapshot().preferences.route;
    // Servers are looked up before SSH entries, so an id present in both would yield the server's
    // route.
    if (auto server = stored->server(ownerId)) return server->route;
    if (auto entry = stored->sshEntry(ownerId)) return entry->route;
    return model::DefaultRoutePolicy();
  };
  co_return co_await proxyChanges_.prepare(proxySecrets_, std::move(ownerId), std::move(typedPassword), savePassword,
                                           std::move(readStored), std::move(newRoute), deadline);
}

asio::awaitable<base::Status> RoutingService::applyProxyTransaction(ProxyRouteTransaction& tx) {
  co_return co_await proxyChanges_.apply(tx);
}

asio::awaitable<void> RoutingService::restoreProxyTransaction(ProxyRouteTransaction& tx, std::string label) {
  auto st = co_await proxyChanges_.rollback(tx);
  // The failure is only logged, so the caller does not learn of it. The transaction then stays
  // applied and keeps its lease until it is destroyed or rolled back again.
  if (!st) logger_.logf("restore proxy secret for %s: %s", label.c_str(), st.error().message().c_str());
}

asio::awaitable<base::Status> RoutingService::proxySecretDelete(std::string ownerId) {
  co_return co_await proxyChanges_.deleteSecret(proxySecrets_, std::move(ownerId),
                                                route::deadlineIn(kProxyRouteTurnWait));
}

asio::awaitable<base::Result<std::string>> RoutingService::resolveTavixID(std::string id, route::Deadline deadline) {
  TavixResolverConfig config;
  config.baseUrl = tavixResolverBaseUrl_;
  config.client = tavixHTTPClient_;
  // The qualifier is needed: inside this member the bare name would find the member itself instead
  // of the free function.
  co_return co_await gateway::resolveTavixID(std::move(config), routes(), std::move(id), deadline);
}

}  // namespace tavix::gateway
