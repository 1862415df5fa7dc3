// The pieces the record edits share: saved passwords, the route plan and
// the check before a save, clone, delete and reorder.
#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/servers/server_reach.h"
#include "gateway/servers/servers_errors.h"
#include "gateway/servers/servers_records.h"
#include "gateway/servers/servers_runtime.h"
#include "gateway/servers/sign_in.h"
#include "gateway/servers/status_refresh.h"
#include "http/offload.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// Wipes both passwords when the object dies. As with BuiltServer, the declared destructor means
// that returning one makes a copy, and each copy wipes its own strings.
ServerCloneSource::~ServerCloneSource() {
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(proxyPassword.data(), proxyPassword.size());
}

// The route is judged before the store is looked at, so a launcher without proxy secret storage
// can still clone a server on a direct route. A missing store is an error only when the route says
// that a password is saved.
base::Result<std::string> savedProxyPasswordForClone(security::ProxySecretStore* secrets, std::string_view ownerId,
                                                     const model::RoutePolicy& ownRoute) {
  const model::RoutePolicy route = model::NormalizeRoutePolicy(ownRoute);
  if (route.mode != model::kRouteProxy || !route.proxy.savePassword) return std::string();
  if (secrets == nullptr) return base::failMsg("proxy secret storage is unavailable");
  auto secret = secrets->Get(ownerId);
  if (!secret) return base::fail(secret.error());
  if (!*secret) return std::string();
  // Copied rather than moved, so the secret's own buffer still has its full size when the next
  // statement wipes it.
  std::string out = (*secret)->password;
  OPENSSL_cleanse((*secret)->password.data(), (*secret)->password.size());
  return out;
}

base::Result<std::optional<std::string>> readSavedPassword(security::CredentialStore* credentials,
                                                           std::string_view serverId) {
  if (credentials == nullptr) return std::optional<std::string>();
  return credentials->Get(serverId);
}

// Without a credential store, an empty password succeeds because there is no entry to remove,
// while a real one fails so that the user learns it was not kept.
base::Status writeSavedPassword(security::CredentialStore* credentials, std::string_view serverId,
                                std::string_view userName, std::string_view password) {
  if (credentials == nullptr) {
    if (password.empty()) return {};
    return base::failMsg("saved credential storage is unavailable");
  }
  return credentials->Set(serverId, userName, password);
}

// Without a store there can be no entry, so the removal counts as done.
base::Status deleteSavedPassword(security::CredentialStore* credentials, std::string_view serverId) {
  if (credentials == nullptr) return {};
  return credentials->Delete(serverId);
}

// The pointer parts are dereferenced here and kept as references, so each of them must be set and
// must outlive this object. The store, credentials and random source are shared instead. The
// credentials may be null, which the saved-password helpers above handle.
ServerRecords::ServerRecords(Parts parts)
    : store_(std::move(parts.store)),
      credentials_(std::move(parts.credentials)),
      random_(std::move(parts.random)),
      logger_(std::move(parts.logger)),
      blocking_(*parts.blocking),
      routing_(*parts.routing),
      reach_(*parts.reach),
      tickets_(*parts.tickets),
      signIn_(*parts.signIn),
      refresh_(*parts.refresh) {}

// The ids are taken by value so that they live in the coroutine frame while the blocking pool
// reads them through the lambda's reference.
asio::awaitable<base::Status> ServerRecords::reorderServers(std::vector<std::string> serverIds) {
  co_return co_await http::offload(blocking_, [&] { return store_->reorderServers(serverIds); });
}

asio::awaitable<base::Result<std::optional<std::string>>> ServerRecords::savedPassword(std::string id) {
  co_return co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), id); });
}

// The proxy change is prepared first because it yields the route to store, and that route is the
// one resolved. The caller's record is changed in place before the resolution, and a failure does
// not put its old route back.
asio::awaitable<base::Result<ServerRecords::PlannedServerRoute>> ServerRecords::planServerRoute(std::string ownerId,
                                                                                                std::string typedProxy,
                                                                                                bool saveProxy,
                                                                                                model::Server& record) {
  auto tx = co_await routing_.prepareProxyRoute(ownerId, typedProxy, saveProxy, record.route);
  if (!tx) co_return base::failAs(kErrProxyConfigFailed, tx.error().message());
  record.route = tx->route();

  ExplicitPassword explicitProxy;
  // An empty text means that nothing was typed, so explicitProxy keeps its default instead of
  // carrying an empty password.
  if (!typedProxy.empty()) explicitProxy = typedProxy;
  auto route = co_await reach_.resolveServerRouteOffThread(explicitProxy, record);
  if (!route) {
    co_await routing_.restoreProxyTransaction(*tx, ownerId);
    co_return base::failAs(kErrProxyConfigFailed, route.error().message());
  }
  co_return PlannedServerRoute{std::move(*tx), std::move(*route)};
}

// Turns the record into its runtime form and has that form's TLS identity checked, both under the
// caller's one deadline. On success the transaction is left open, so applying, committing or
// restoring it remains the caller's job.
asio::awaitable<base::Result<model::Server>> ServerRecords::verifyBeforeSave(model::Server record,
                                                                             const ResolvedRoute& route,
                                                                             TlsTrustInput trust,
                                                                             ProxyRouteTransaction& tx,
                                                                             route::Deadline deadline) {
  // Taken before the record is moved into the next call, since both rollbacks below need the id.
  const std::string label = record.id;
  auto runtime = co_await reach_.runtimeServer(std::move(record), deadline);
  if (!runtime) {
    co_await routing_.restoreProxyTransaction(tx, label);
    co_return base::failAs(kErrResolveFailed, runtime.error().message());
  }
  // The scope comes from the runtime record, not the stored one, because the runtime record is
  // what gets verified.
  trust.scope = tlsTrustScope(*runtime, route);
  TlsVerifyContext ctx;
  ctx.dialer = route.dialer;
  ctx.deadline = deadline;
  ctx.clientOptions = reach_.remoteClientOptions();
  ctx.tickets = &tickets_;
  auto verified = co_await verifyServerTLS(std::move(ctx), std::move(*runtime), std::move(trust));
  if (!verified) {
    co_await routing_.restoreProxyTransaction(tx, label);
    // The whole error is handed over here, not just its text as in the failure above; the text
    // alone would lose the certificate question that the user may have to answer.
    co_return base::failAs(kErrCertificateFailed, verified.error());
  }
  co_return std::move(*verified);
}

asio::awaitable<base::Result<ServerCloneSource>> ServerRecords::cloneSourceOf(model::Server stored) {
  ServerCloneSource out;
  auto saved = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), stored.id); });
  if (!saved) co_return base::failAs(kErrCredentialFailed, saved.error().message());
  if (*saved) {
    out.password = std::move(**saved);
    OPENSSL_cleanse((*saved)->data(), (*saved)->size());
  }
  // An unreadable proxy secret fails the whole clone rather than yielding one with an empty
  // password, which would look as if none had been saved.
  auto proxy = co_await http::offload(
      blocking_, [&] { return savedProxyPasswordForClone(routing_.proxySecrets(), stored.id, stored.route); });
  if (!proxy) co_return base::failAs(kErrProxySecretFailed, proxy.error().message());
  out.proxyPassword = std::move(*proxy);
  // Moved last, because both reads above still use the id or route of stored by reference.
  out.server = std::move(stored);
  co_return out;
}

// Only the removal of the record decides the outcome. It goes first, so a failure there leaves the
// server with its sign-in state and secrets intact. What follows is cleanup: a password or proxy
// secret that cannot be deleted is logged, and the caller is still told that the delete succeeded.
asio::awaitable<base::Status> ServerRecords::deleteServerRecord(model::Server stored) {
  auto deleted = co_await http::offload(blocking_, [&] { return store_->deleteServer(stored.id); });
  if (!deleted) co_return base::failAs(kErrStoreFailed, deleted.error().message());
  signIn_.resetServer(stored.id);
  auto forgot = co_await http::offload(blocking_, [&] { return deleteSavedPassword(credentials_.get(), stored.id); });
  if (!forgot) logger_.logf("delete saved credential for %s: %s", stored.id.c_str(), forgot.error().message().c_str());
  if (routing_.proxySecrets()) {
    if (auto st = co_await routing_.proxySecretDelete(stored.id); !st)
      logger_.logf("delete proxy secret for %s: %s", stored.id.c_str(), st.error().message().c_str());
  }
  co_return base::Status{};
}

}  // namespace tavix::gateway
