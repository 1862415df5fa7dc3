// Creating a server: one transaction over the proxy secret, the state file
// and the saved password, undone step by step when a later step fails.
#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/servers/servers_errors.h"
#include "gateway/servers/servers_records.h"
#include "gateway/servers/status_refresh.h"
#include "http/offload.h"
#include "store/store.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// Validation, route planning and the TLS check come before the writes, which then run in the order
// proxy secret, state file, saved password. Each failing write thus has only the earlier ones to
// undo. The time limit starts on entry, so time spent planning the route shortens what is left for
// the check.
asio::awaitable<base::Result<model::Server>> ServerRecords::createServerRecord(ServerInput input) {
  const route::Deadline deadline = route::deadlineIn(kServerSaveLimit);
  auto built = buildServer(nullptr, input);
  if (!built) co_return base::failAs(kErrInvalidServer, built.error().message());
  model::Server record = built->record;
  auto id = store::NewID(*random_);
  if (!id) co_return base::failAs(kErrStoreFailed, id.error().message());
  // The id has to exist before planning, as the proxy secret is planned and rolled back under it.
  record.id = *id;

  auto planned = co_await planServerRoute(record.id, input.proxyPassword.value_or(std::string()),
                                          proxySavePassword(input.proxySavePassword, record.route, false), record);
  // No restore is needed on this exit or the next one: planServerRoute and verifyBeforeSave roll
  // the proxy change back themselves before they return an error.
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  ProxyRouteTransaction& tx = planned->tx;
  const ResolvedRoute& route = planned->route;

  auto verified = co_await verifyBeforeSave(record, route, tlsTrustInputFromServer(input), tx, deadline);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // A Tavix ID target keeps no TLS identity: its address is looked up anew
  // on every connection.
  if (base::isBlank(record.tavixId)) record = std::move(*verified);

  if (auto st = co_await routing_.applyProxyTransaction(tx); !st) {
    co_await routing_.restoreProxyTransaction(tx, record.id);
    co_return base::failAs(kErrProxySecretFailed, st.error().message());
  }
  auto stored = co_await http::offload(blocking_, [&] { return store_->createServer(record); });
  if (!stored) {
    co_await routing_.restoreProxyTransaction(tx, record.id);
    co_return base::failAs(kErrStoreFailed, stored.error().message());
  }
  if (stored->savePassword) {
    // The credential is written last because it uses the id and user name of the record as the
    // store returned it.
    auto saved = co_await http::offload(blocking_, [&] {
      return writeSavedPassword(credentials_.get(), stored->id, stored->username, built->password);
    });
    if (!saved) {
      // The undo runs backwards, record first and proxy secret second. If the delete fails, that
      // is only logged, and the caller still gets the credential error.
      auto undone = co_await http::offload(blocking_, [&] { return store_->deleteServer(stored->id); });
      if (!undone)
        logger_.logf("delete server %s after credential failure: %s", stored->id.c_str(),
                     undone.error().message().c_str());
      co_await routing_.restoreProxyTransaction(tx, stored->id);
      co_return base::failAs(kErrCredentialFailed, saved.error().message());
    }
  }
  // Reached only after all the writes have succeeded; every earlier exit leaves the transaction
  // uncommitted.
  tx.commit();
  refresh_.maybeRefresh(*stored);
  co_return std::move(*stored);
}

}  // namespace tavix::gateway
