// The routing area's owner: the stored routes with their saved proxy
// passwords, the per-owner turns of route changes, and Tavix ID lookups
// through the launcher's own route. Other areas get it at construction and
// change or resolve routes only through it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "gateway/routing/proxy_transaction.h"
#include "gateway/routing/route_resolver.h"
#include "linkclient/http_client.h"
#include "model/records.h"
#include "route/dialer.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

class RoutingService {
 public:
  // proxySecrets may be null: the launcher then saves no proxy passwords.
  RoutingService(std::shared_ptr<const store::Store> store, std::shared_ptr<security::ProxySecretStore> proxySecrets,
                 std::string tavixResolverBaseUrl, base::Logger logger);
  RoutingService(const RoutingService&) = delete;
  RoutingService& operator=(const RoutingService&) = delete;

  // Routes of the launcher, servers and SSH entries with their saved proxy
  // passwords (route_resolver.h, proxy_transaction.h).
  RouteResolver routes() const { return RouteResolver(store_, proxySecrets_); }
  security::ProxySecretStore* proxySecrets() const { return proxySecrets_.get(); }

  // Plans a route change of one owner ("launcher" or a record id) after
  // waiting for the owner's turn (until the deadline, or
  // kProxyRouteTurnWait when none is given); the old route is the one
  // stored for the owner when its turn comes (direct for a new record).
  boost::asio::awaitable<base::Result<ProxyRouteTransaction>> prepareProxyRoute(std::string ownerId,
                                                                                std::string typedPassword,
                                                                                bool savePassword,
                                                                                model::RoutePolicy newRoute,
                                                                                route::Deadline deadline = {});
  boost::asio::awaitable<base::Status> applyProxyTransaction(ProxyRouteTransaction& tx);
  // Rollback; a failure is logged under the label and not returned.
  boost::asio::awaitable<void> restoreProxyTransaction(ProxyRouteTransaction& tx, std::string label);
  boost::asio::awaitable<base::Status> proxySecretDelete(std::string ownerId);

  // Tavix ID lookup through the launcher's own route (tavix_resolver.h).
  boost::asio::awaitable<base::Result<std::string>> resolveTavixID(std::string id, route::Deadline deadline = {});

 private:
  std::shared_ptr<const store::Store> store_;
  std::shared_ptr<security::ProxySecretStore> proxySecrets_;
  std::string tavixResolverBaseUrl_;
  base::Logger logger_;
  // Per-owner turns of route changes and the pool for their secret files.
  ProxyRouteChanges proxyChanges_;
  // When set, Tavix ID lookups use a copy of it; nothing sets it by default.
  std::shared_ptr<linkclient::HttpClient> tavixHTTPClient_;
};

}  // namespace tavix::gateway
