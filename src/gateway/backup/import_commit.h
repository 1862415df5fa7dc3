// Applying a backup: the whole new state and the secrets to write are
// built first without touching anything, checked as the state store would
// check them, and only then written; a failed write puts every secret back
// in reverse order, so a failed import leaves the launcher as it was.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "configarchive/records.h"
#include "gateway/backup/live_sessions.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway::backup {

inline constexpr std::string_view kModeAppend = "append";
inline constexpr std::string_view kModeReplace = "replace";

struct ImportedDesktopSecret {
  std::string serverId;
  std::string username;
  std::string password;
};

struct ImportCounts {
  int64_t desktops = 0;
  int64_t ssh = 0;
  int64_t commands = 0;
  bool preferences = false;
};

struct PreparedImport {
  model::State state;
  std::vector<ImportedDesktopSecret> desktopSecrets;
  std::map<std::string, model::ProxySecret> proxySecrets;
  std::map<std::string, model::SSHSecret> sshSecrets;
  std::map<std::string, std::string> currentUsernames;
  std::vector<std::string> replacedServers;
  std::vector<std::string> replacedSSH;
  ImportCounts counts;

  PreparedImport() = default;
  PreparedImport(PreparedImport&&) = default;
  PreparedImport& operator=(PreparedImport&&) = default;
  // The secrets are wiped when the preparation is dropped.
  ~PreparedImport();
};

// `categories` are normalised (canonical order); every failure not named
// otherwise is ErrInvalidBackup.
base::Result<PreparedImport> prepareConfigImport(const std::vector<std::string>& categories, std::string_view mode,
                                                 const model::State& current, const configarchive::Payload& payload,
                                                 const configarchive::Manifest& manifest, base::RandomSource& random,
                                                 const base::Clock& clock);

// The route as it will be stored; a proxy password goes into `secrets`.
base::Status prepareImportedProxyRoute(model::RoutePolicy& route, std::string_view proxyPassword,
                                       const std::string& ownerId, std::map<std::string, model::ProxySecret>& secrets,
                                       int64_t previousRevision);

base::Status validatePreparedImport(const PreparedImport& prepared);

// The stores an import writes to; `proxySecrets` may be absent.
struct ImportTargets {
  store::Store& store;
  security::CredentialStore& credentials;
  security::SSHSecretStore& sshSecrets;
  security::ProxySecretStore* proxySecrets;
  LiveSessions& live;
  base::Logger& log;
};

// A failed secret write carries StorageFailure; a failed state write does
// not.
base::Status applyPreparedConfigImport(const PreparedImport& prepared, ImportTargets targets);

}  // namespace tavix::gateway::backup
