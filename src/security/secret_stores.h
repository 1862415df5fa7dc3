// What the launcher server needs of the secret stores. The concrete stores
// (VaultCredentialStore, SealedSSHSecretStore, SealedProxySecretStore) implement these; tests of
// the server substitute fakes.
//
// Get answers nullopt when the owner has nothing saved; an error means the
// saved secret exists but could not be read. Callers wipe returned secrets
// (OPENSSL_cleanse) when they are done with them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace tavix::security {

// Saved sign-in passwords of remote servers, by server id.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Status Delete(std::string_view serverId) = 0;
  virtual base::Result<std::optional<std::string>> Get(std::string_view serverId) = 0;
  // Whether Get would find a password, for each of the servers, without
  // handing any out.
  virtual std::vector<bool> HasSaved(const std::vector<std::string>& serverIds);
  // An empty password deletes the saved one.
  virtual base::Status Set(std::string_view serverId, std::string_view userName, std::string_view password) = 0;
};

// Saved SSH passwords, private keys and passphrases, by SSH entry id.
class SSHSecretStore {
 public:
  virtual ~SSHSecretStore() = default;
  virtual base::Status Delete(std::string_view entryId) = 0;
  virtual base::Result<std::optional<model::SSHSecret>> Get(std::string_view entryId) = 0;
  virtual base::Status Set(std::string_view entryId, const model::SSHSecret& secret) = 0;
  // The stored form of the entry's secret as it is on disk (nullopt
  // without one), and putting such bytes back: a rollback then leaves the
  // file exactly as it was instead of sealing the old secret anew. Stores
  // without a stored form refuse; callers then Set the old secret again.
  virtual base::Result<std::optional<std::string>> SealedCopy(std::string_view entryId);
  virtual base::Status RestoreSealed(std::string_view entryId, const std::string& sealed);
};

// Saved proxy passwords, by owner: a server id, an SSH entry id or
// "launcher" for the launcher's own route.
class ProxySecretStore {
 public:
  virtual ~ProxySecretStore() = default;
  // Removes the files of owners that are not in keep.
  virtual base::Status CleanupOrphans(const std::set<std::string>& keep) = 0;
  virtual base::Status Delete(std::string_view ownerId) = 0;
  virtual base::Result<std::optional<model::ProxySecret>> Get(std::string_view ownerId) = 0;
  virtual base::Status Set(std::string_view ownerId, const model::ProxySecret& secret) = 0;
  // As SSHSecretStore's.
  virtual base::Result<std::optional<std::string>> SealedCopy(std::string_view ownerId);
  virtual base::Status RestoreSealed(std::string_view ownerId, const std::string& sealed);
};

}  // namespace tavix::security
