// The chosen parts of the configuration as backup records, with every
// secret the launcher saved for them. A declared secret that cannot be read
// stops the export rather than produce an incomplete backup.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "configarchive/records.h"
#include "model/records.h"
#include "security/secret_stores.h"

namespace tavix::gateway::backup {

struct ExportSources {
  security::CredentialStore& credentials;
  security::SSHSecretStore& sshSecrets;
  security::ProxySecretStore* proxySecrets;  // may be absent
};

// `categories` are normalised; records keep their stored order.
base::Result<configarchive::Payload> buildConfigExportPayload(const std::vector<std::string>& categories,
                                                              const model::State& state, ExportSources sources);

}  // namespace tavix::gateway::backup
