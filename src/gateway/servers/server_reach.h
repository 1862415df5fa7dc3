// How a stored server is reached: a Tavix ID record gets its id resolved to
// the current address, the route is resolved off the network threads, and
// every remote API client shares the same TLS roots and clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "base/error.h"
#include "base/time.h"
#include "gateway/routing/routing_service.h"
#include "linkclient/client.h"
#include "model/records.h"
#include "route/dialer.h"

namespace tavix::gateway {

class ServerReach {
 public:
  ServerReach(RoutingService& routing, boost::asio::thread_pool& blocking, linkclient::TlsEnv remoteTls,
              std::shared_ptr<const base::Clock> clock);

  // A record as it is reached: a Tavix ID record gets its id resolved to
  // the current address.
  boost::asio::awaitable<base::Result<model::Server>> runtimeServer(model::Server record,
                                                                    route::Deadline deadline = {});
  boost::asio::awaitable<base::Result<ResolvedRoute>> resolveServerRouteOffThread(ExplicitPassword password,
                                                                                  model::Server record);
  // Options of every remote API client and certificate observation.
  linkclient::Client::Options remoteClientOptions() const;

 private:
  RoutingService& routing_;
  boost::asio::thread_pool& blocking_;
  linkclient::TlsEnv remoteTls_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace tavix::gateway
