/*
 * Runs the TLS check, client construction and probe as one chain over a single route, stopping at
 * the first step that fails. The client is built from the record that the TLS check hands back,
 * and that same record is what the caller receives. A failed chain may be run once more on an
 * alternate record, and the code then decides which of the two errors is reported.
 */
#include "gateway/servers/servers_attempt.h"

#include "base/text.h"
#include "gateway/servers/protocol_fallback.h"
#include "gateway/servers/servers_runtime.h"
#include "linkclient/api_error.h"
#include "linkclient/endpoint.h"
#include "linkclient/tls_check.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

asio::awaitable<base::Result<ConnectionAttempt>> attemptOnce(TlsVerifyContext ctx, model::Server record,
                                                             const ResolvedRoute& route, TlsTrustInput input) {
  input.scope = tlsTrustScope(record, route);
  ctx.dialer = route.dialer;
  auto verified = co_await verifyServerTLS(ctx, std::move(record), std::move(input));
  if (!verified) co_return base::fail(verified.error());
  auto client = clientForServer(route.dialer, *verified, ctx.clientOptions);
  if (!client) co_return base::fail(client.error());
  auto probe = co_await (*client)->probe(ctx.deadline);
  if (!probe.session) co_return base::fail(probe.session.error());
  ConnectionAttempt out;
  out.record = std::move(*verified);
  out.client = std::move(*client);
  out.session = std::move(*probe.session);
  out.latency = probe.latency;
  co_return out;
}

}  // namespace

asio::awaitable<base::Result<ConnectionAttempt>> prepareConnectionAttempt(TlsVerifyContext ctx, model::Server record,
                                                                          const ResolvedRoute& route,
                                                                          TlsTrustInput input) {
  // Context, record and input are passed as copies because a second attempt may still need them;
  // only that last attempt may consume the input.
  auto first = co_await attemptOnce(ctx, record, route, input);
  if (first) co_return first;
  if (!shouldTryProtocolFallback(first.error(), ctx.deadline)) co_return first;
  auto candidate = alternateProtocolCandidate(record);
  if (!candidate) co_return first;
  auto second = co_await attemptOnce(ctx, std::move(*candidate), route, std::move(input));
  if (second) co_return second;
  // The user may be asked about the other scheme's certificate.
  if (linkclient::asCertificateError(second.error()) != nullptr) co_return second;
  // With two failures and no certificate question, the first error is reported, since it concerns
  // the scheme the caller's record asked for.
  co_return first;
}

}  // namespace tavix::gateway
