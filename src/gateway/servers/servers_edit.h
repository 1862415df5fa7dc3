// What the record edits hand back besides a record, their time limits, and
// the saved-password steps they share. The edits themselves are methods of
// ServerRecords (servers_records.h).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/servers/servers_build.h"
#include "model/records.h"
#include "security/secret_stores.h"

namespace tavix::gateway {

// A save's resolution and certificate check end within this time.
inline constexpr std::chrono::seconds kServerSaveLimit{25};
// The management URL is formed within this time of the request.
inline constexpr std::chrono::seconds kManagementURLLimit{15};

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
