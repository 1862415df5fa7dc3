// Changing an entry's saved SSH credential together with its record: the
// change is planned (prepare), made before the record is written (Apply),
// undone when the record cannot be written (Rollback) and settled once it
// is (Commit). The calls block on the secret store's files: run them off
// the network threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "sshclient/secret_text.h"

namespace tavix::gateway {

inline constexpr std::string_view kSSHCredentialRequired = "an SSH credential is required when saving credentials";

enum class SSHSecretMutation { none = 0, set = 1, del = 2 };

class SSHSecretTransaction {
 public:
  SSHSecretTransaction() = default;
  ~SSHSecretTransaction();
  SSHSecretTransaction(SSHSecretTransaction&&) noexcept = default;
  SSHSecretTransaction& operator=(SSHSecretTransaction&&) noexcept = default;
  SSHSecretTransaction(const SSHSecretTransaction&) = delete;
  SSHSecretTransaction& operator=(const SSHSecretTransaction&) = delete;

  SSHSecretMutation mutation() const { return mutation_; }
  bool applied() const { return applied_; }

  // Once; the store's error leaves it unapplied.
  base::Status apply();
  // Puts the previous secret back (or removes the new one) after Apply.
  base::Status rollback();
  void commit() { applied_ = false; }

 private:
  friend base::Result<SSHSecretTransaction> prepareSSHSecret(security::SSHSecretStore* secrets,
                                                             const std::string& entryId,
                                                             const sshclient::Secrets& typed, bool save);
  security::SSHSecretStore* secrets_ = nullptr;
  std::string id_;
  model::SSHSecret previous_;
  bool hadPrevious_ = false;
  // The previous file as stored, put back as it was on rollback.
  std::optional<std::string> sealedPrevious_;
  model::SSHSecret next_;
  SSHSecretMutation mutation_ = SSHSecretMutation::none;
  bool applied_ = false;
};

// Plans the change for the save flag: typed secrets are saved; with nothing
// typed a saved secret stays, and saving nothing fails; a cleared flag
// removes what is saved. secrets may be null (nothing can be saved).
base::Result<SSHSecretTransaction> prepareSSHSecret(security::SSHSecretStore* secrets, const std::string& entryId,
                                                    const sshclient::Secrets& typed, bool save);

// Rollback, logging a failure under the entry's id.
void restoreSSHSecretTransaction(SSHSecretTransaction& tx, const std::string& entryId, base::Logger logger);

void wipeSecret(model::SSHSecret& secret);

}  // namespace tavix::gateway
