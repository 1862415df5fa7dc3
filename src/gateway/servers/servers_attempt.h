// One prepared attempt to reach a remote instance: the TLS identity is
// chosen (tls_trust.h), the remote client built over the route's dialer and
// the instance probed, with one retry on the other scheme when the first
// attempt looks like plain HTTP and TLS talking past each other. Used by the
// connection test and by sign-in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "gateway/routing/route_resolver.h"
#include "gateway/servers/protocol_fallback.h"
#include "gateway/servers/tls_trust.h"
#include "linkclient/client.h"
#include "model/records.h"

namespace tavix::gateway {

struct ConnectionAttempt {
  // The record with the identity that was accepted (and, after a fallback,
  // the other scheme).
  model::Server record;
  std::shared_ptr<linkclient::Client> client;
  linkclient::SessionInfo session;
  std::chrono::steady_clock::duration latency{};
};

// ctx.dialer is replaced by the route's; the trust input's scope is filled
// in per attempt.
boost::asio::awaitable<base::Result<ConnectionAttempt>> prepareConnectionAttempt(TlsVerifyContext ctx,
                                                                                 model::Server record,
                                                                                 const ResolvedRoute& route,
                                                                                 TlsTrustInput input);

// The fallback rules live in protocol_fallback.h.

}  // namespace tavix::gateway
