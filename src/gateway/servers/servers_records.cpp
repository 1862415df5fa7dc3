// The pieces the servers API's managers share: runtime records, remote
// client options, saved passwords, the check before a save, failure replies.
#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/servers/servers_runtime.h"
#include "gateway/servers/servers_service.h"
#include "http/api_reply.h"
#include "http/offload.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

asio::awaitable<void> writeFailure(http::Exchange& ex, const ApiFailure& failure) {
  if (failure.cause) {
    const bool asked = co_await writeTLSTrustError(ex, *failure.cause);
    if (asked) co_return;
  }
  co_await http::writeError(ex, failure.status, failure.code, failure.message);
}

ServerCloneSource::~ServerCloneSource() {
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(proxyPassword.data(), proxyPassword.size());
}

base::Result<std::string> savedProxyPasswordForClone(security::ProxySecretStore* secrets, std::string_view ownerId,
                                                     const model::RoutePolicy& ownRoute) {
  const model::RoutePolicy route = model::NormalizeRoutePolicy(ownRoute);
  if (route.mode != model::kRouteProxy || !route.proxy.savePassword) return std::string();
  if (secrets == nullptr) return base::failMsg("proxy secret storage is unavailable");
  auto secret = secrets->Get(ownerId);
  if (!secret) return base::fail(secret.error());
  if (!*secret) return std::string();
  std::string out = (*secret)->password;
  OPENSSL_cleanse((*secret)->password.data(), (*secret)->password.size());
  return out;
}

base::Result<std::optional<std::string>> readSavedPassword(security::CredentialStore* credentials,
                                                           std::string_view serverId) {
  if (credentials == nullptr) return std::optional<std::string>();
  return credentials->Get(serverId);
}

base::Status writeSavedPassword(security::CredentialStore* credentials, std::string_view serverId,
                                std::string_view userName, std::string_view password) {
  if (credentials == nullptr) {
    if (password.empty()) return {};
    return base::failMsg("saved credential storage is unavailable");
  }
  return credentials->Set(serverId, userName, password);
}

base::Status deleteSavedPassword(security::CredentialStore* credentials, std::string_view serverId) {
  if (credentials == nullptr) return {};
  return credentials->Delete(serverId);
}

asio::awaitable<base::Result<model::Server>> ServersService::runtimeServer(model::Server record,
                                                                           route::Deadline deadline) {
  if (base::isBlank(record.tavixId)) co_return record;
  auto entry = model::NormalizeAdminEntry(record.adminPath);
  if (!entry) co_return base::fail(entry.error());
  auto origin = co_await routing_.resolveTavixID(base::trimmed(record.tavixId), deadline);
  if (!origin) co_return base::fail(origin.error());
  co_return resolvedTavixRecord(std::move(record), std::move(*origin), std::move(*entry));
}

linkclient::Client::Options ServersService::remoteClientOptions() const {
  linkclient::Client::Options options;
  options.tlsEnv = remoteTls_;
  options.clock = clock_;
  return options;
}

asio::awaitable<base::Result<ResolvedRoute>> ServersService::resolveServerRouteOffThread(ExplicitPassword password,
                                                                                         model::Server record) {
  // Resolution reads the state and may read a sealed proxy secret.
  const RouteResolver resolver = routing_.routes();
  auto out = co_await http::offload(blocking_, [&] { return resolver.resolveServer(password, record); });
  if (password) OPENSSL_cleanse(password->data(), password->size());
  co_return out;
}

asio::awaitable<ApiResult<ServersService::PlannedServerRoute>> ServersService::planServerRoute(std::string ownerId,
                                                                                               std::string typedProxy,
                                                                                               bool saveProxy,
                                                                                               model::Server& record) {
  auto tx = co_await routing_.prepareProxyRoute(ownerId, typedProxy, saveProxy, record.route);
  if (!tx) co_return apiFail(beast::http::status::bad_request, "proxy_config_failed", tx.error().message());
  record.route = tx->route();

  ExplicitPassword explicitProxy;
  if (!typedProxy.empty()) explicitProxy = typedProxy;
  auto route = co_await resolveServerRouteOffThread(explicitProxy, record);
  if (!route) {
    co_await routing_.restoreProxyTransaction(*tx, ownerId);
    co_return apiFail(beast::http::status::bad_request, "proxy_config_failed", route.error().message());
  }
  co_return PlannedServerRoute{std::move(*tx), std::move(*route)};
}

asio::awaitable<ApiResult<model::Server>> ServersService::verifyBeforeSave(model::Server record,
                                                                           const ResolvedRoute& route,
                                                                           TlsTrustInput trust,
                                                                           ProxyRouteTransaction& tx,
                                                                           route::Deadline deadline) {
  const std::string label = record.id;
  auto runtime = co_await runtimeServer(std::move(record), deadline);
  if (!runtime) {
    co_await routing_.restoreProxyTransaction(tx, label);
    co_return apiFail(beast::http::status::bad_gateway, "resolve_failed", runtime.error().message());
  }
  trust.scope = tlsTrustScope(*runtime, route);
  TlsVerifyContext ctx;
  ctx.dialer = route.dialer;
  ctx.deadline = deadline;
  ctx.clientOptions = remoteClientOptions();
  ctx.tickets = &tlsTrustTickets_;
  auto verified = co_await verifyServerTLS(std::move(ctx), std::move(*runtime), std::move(trust));
  if (!verified) {
    co_await routing_.restoreProxyTransaction(tx, label);
    co_return apiFail(beast::http::status::bad_gateway, "certificate_failed", verified.error().message(),
                      verified.error());
  }
  co_return std::move(*verified);
}

asio::awaitable<ApiResult<ServerCloneSource>> ServersService::cloneSourceOf(model::Server stored) {
  ServerCloneSource out;
  auto saved = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), stored.id); });
  if (!saved)
    co_return apiFail(beast::http::status::internal_server_error, "credential_failed", saved.error().message());
  if (*saved) {
    out.password = std::move(**saved);
    OPENSSL_cleanse((*saved)->data(), (*saved)->size());
  }
  auto proxy = co_await http::offload(
      blocking_, [&] { return savedProxyPasswordForClone(routing_.proxySecrets(), stored.id, stored.route); });
  if (!proxy)
    co_return apiFail(beast::http::status::internal_server_error, "proxy_secret_failed", proxy.error().message());
  out.proxyPassword = std::move(*proxy);
  out.server = std::move(stored);
  co_return out;
}

asio::awaitable<ApiResult<bool>> ServersService::deleteServerRecord(model::Server stored) {
  auto deleted = co_await http::offload(blocking_, [&] { return store_->deleteServer(stored.id); });
  if (!deleted)
    co_return apiFail(beast::http::status::internal_server_error, "store_failed", deleted.error().message());
  resetServerRuntime(stored.id);
  auto forgot = co_await http::offload(blocking_, [&] { return deleteSavedPassword(credentials_.get(), stored.id); });
  if (!forgot) logger_.logf("delete saved credential for %s: %s", stored.id.c_str(), forgot.error().message().c_str());
  if (routing_.proxySecrets()) {
    if (auto st = co_await routing_.proxySecretDelete(stored.id); !st)
      logger_.logf("delete proxy secret for %s: %s", stored.id.c_str(), st.error().message().c_str());
  }
  co_return true;
}

}  // namespace tavix::gateway
