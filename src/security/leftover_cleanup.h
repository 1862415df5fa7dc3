// What start-up removes from the secret stores after a crash or an earlier
// failure: temporary files of interrupted writes (always: with the state
// directory locked, no writer can be at work) and the secrets of servers and
// SSH entries the state no longer holds (not after a recovery: a state
// recovered from a damaged or missing primary may name fewer records than the
// archived copy, so every secret stays until the user has looked at it).
#pragma once

#include <string>
#include <vector>

#include "model/records.h"
#include "platform/data_protection.h"
#include "security/credential_store.h"
#include "security/proxy_secret_store.h"
#include "security/ssh_secret_store.h"

namespace tavix::security {

struct SecretStoresAtStart {
  VaultCredentialStore& credentials;
  SealedSSHSecretStore& ssh;
  SealedProxySecretStore& proxy;
  const platform::DataProtector& protector;
};

// Cleans the stores for state and answers the lines to log: what was removed
// and what failed (a failure never stops the start).
std::vector<std::string> removeLeftovers(const SecretStoresAtStart& stores, const model::State& state, bool recovered);

}  // namespace tavix::security
