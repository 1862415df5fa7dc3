/*
 * Prepares what is needed to contact a stored server: its current address, its route and the
 * client options. runtimeServer turns a Tavix ID record into one with a resolved address, while
 * the route is worked out on the blocking pool. Both hand failures back as results and leave the
 * stored record alone, since they work on their own copy.
 */
#include "gateway/servers/server_reach.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/servers/servers_runtime.h"
#include "http/offload.h"
#include "model/endpoint.h"

namespace tavix::gateway {

namespace asio = boost::asio;

ServerReach::ServerReach(RoutingService& routing, asio::thread_pool& blocking, linkclient::TlsEnv remoteTls,
                         std::shared_ptr<const base::Clock> clock)
    : routing_(routing), blocking_(blocking), remoteTls_(std::move(remoteTls)), clock_(std::move(clock)) {}

asio::awaitable<base::Result<model::Server>> ServerReach::runtimeServer(model::Server record,
                                                                        route::Deadline deadline) {
  if (base::isBlank(record.tavixId)) co_return record;
  // Checked before the lookup, so a malformed admin path fails without waiting for the network.
  auto entry = model::NormalizeAdminEntry(record.adminPath);
  if (!entry) co_return base::fail(entry.error());
  auto origin = co_await routing_.resolveTavixID(base::trimmed(record.tavixId), deadline);
  if (!origin) co_return base::fail(origin.error());
  co_return resolvedTavixRecord(std::move(record), std::move(*origin), std::move(*entry));
}

linkclient::Client::Options ServerReach::remoteClientOptions() const {
  linkclient::Client::Options options;
  options.tlsEnv = remoteTls_;
  options.clock = clock_;
  return options;
}

asio::awaitable<base::Result<ResolvedRoute>> ServerReach::resolveServerRouteOffThread(ExplicitPassword password,
                                                                                      model::Server record) {
  // Resolution reads the state and may read a sealed proxy secret.
  const RouteResolver resolver = routing_.routes();
  // The lambda borrows the resolver, password and record from this coroutine's frame, which stays
  // alive until the awaited work is done.
  auto out = co_await http::offload(blocking_, [&] { return resolver.resolveServer(password, record); });
  // Wiped only after the resolver has finished reading it; doing it earlier would resolve the
  // route with zeroed bytes.
  if (password) OPENSSL_cleanse(password->data(), password->size());
  co_return out;
}

}  // namespace tavix::gateway
