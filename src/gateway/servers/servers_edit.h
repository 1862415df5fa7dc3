// What the servers API's managers hand back to their handlers: a value, or
// the failure to answer with (status, code, message, and the error itself so
// that a certificate question is answered with its details).
//
// The managers themselves are methods of Server (servers_create.cpp,
// servers_update.cpp, servers_misc.cpp). Create and update are each one
// transaction over the state file, the credential vault and the proxy
// secrets: a failing step undoes the earlier ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/servers/servers_build.h"
#include "http/exchange.h"
#include "model/records.h"
#include "security/secret_stores.h"

namespace tavix::gateway {

// A save's resolution and certificate check end within this time.
inline constexpr std::chrono::seconds kServerSaveLimit{25};
// The management URL is formed within this time of the request.
inline constexpr std::chrono::seconds kManagementURLLimit{15};

struct ApiFailure {
  beast::http::status status = beast::http::status::internal_server_error;
  std::string code;
  std::string message;
  std::optional<base::Error> cause;
};

template <class T>
using ApiResult = std::expected<T, ApiFailure>;

inline std::unexpected<ApiFailure> apiFail(beast::http::status status, std::string_view code, std::string message,
                                           std::optional<base::Error> cause = std::nullopt) {
  return std::unexpected<ApiFailure>(ApiFailure{status, std::string(code), std::move(message), std::move(cause)});
}

// Writes the failure: the certificate question when the cause carries one,
// else the plain error envelope.
boost::asio::awaitable<void> writeFailure(http::Exchange& ex, const ApiFailure& failure);

struct ServerCloneSource {
  model::Server server;
  std::string password;
  std::string proxyPassword;
  ~ServerCloneSource();
};

// The saved proxy password a clone may start from: only for a record whose
// own route is a proxy that saves its password; empty when none is saved.
base::Result<std::string> savedProxyPasswordForClone(security::ProxySecretStore* secrets, std::string_view ownerId,
                                                     const model::RoutePolicy& ownRoute);

// The saved sign-in password of a server; nullopt when none is saved (or
// the launcher has no credential store).
base::Result<std::optional<std::string>> readSavedPassword(security::CredentialStore* credentials,
                                                           std::string_view serverId);
// Saves (an empty password removes the entry) or removes a saved password.
base::Status writeSavedPassword(security::CredentialStore* credentials, std::string_view serverId,
                                std::string_view userName, std::string_view password);
base::Status deleteSavedPassword(security::CredentialStore* credentials, std::string_view serverId);

}  // namespace tavix::gateway
