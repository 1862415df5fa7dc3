/*
 * Clears what earlier runs left in the secret stores and returns log lines about it. It first
 * removes temporary files from all four stores, then deletes secrets whose owner no longer appears
 * in the state. Failures become log lines and do not stop the later steps.
 */
#include "security/leftover_cleanup.h"

#include <set>

#include "base/text.h"
#include "platform/paths.h"

namespace tavix::security {
namespace {

void noteTemporaryFiles(std::vector<std::string>& log, std::string_view what, const std::string& folder,
                        const base::Status& st, const std::vector<std::string>& removed) {
  // Names are logged before the status is checked, so files removed ahead of a failure still show
  // up.
  for (const auto& name : removed)
    log.push_back("removed stale temporary file " + base::quote(platform::joinPath(folder, name)));
  if (!st) log.push_back("cleanup " + std::string(what) + " temporary files: " + st.error().message());
}

}  // namespace

std::vector<std::string> removeLeftovers(const SecretStoresAtStart& stores, const model::State& state, bool recovered) {
  std::vector<std::string> log;
  {
    std::vector<std::string> removed;
    auto st = stores.credentials.removeTemporaryFiles(&removed);
    noteTemporaryFiles(log, "credential", stores.credentials.directory(), st, removed);
  }
  {
    std::vector<std::string> removed;
    auto st = stores.ssh.removeTemporaryFiles(&removed);
    noteTemporaryFiles(log, "SSH secret", stores.ssh.directory(), st, removed);
  }
  {
    std::vector<std::string> removed;
    auto st = stores.proxy.removeTemporaryFiles(&removed);
    noteTemporaryFiles(log, "proxy secret", stores.proxy.directory(), st, removed);
  }
  {
    std::vector<std::string> removed;
    auto st = stores.protector.removeTemporaryFiles(&removed);
    noteTemporaryFiles(log, "data protection key", platform::parentDirectory(stores.protector.keyPath()), st, removed);
  }

  // The id sets below decide what gets deleted. A recovered state may lack entries, and secrets
  // still in use would then count as orphans.
  if (recovered) {
    log.emplace_back("state was recovered; orphaned secret cleanup skipped");
    return log;
  }
  // The launcher's own proxy belongs to no server or SSH entry, so its owner id is put in by hand;
  // without it, the proxy cleanup would see that secret as an orphan.
  std::set<std::string> serverIds, sshIds, proxyOwners{std::string(model::kLauncherProxyOwnerId)};
  // SSH entries and servers can each own a proxy secret, so both kinds of id go into proxyOwners
  // besides their own set.
  for (const auto& e : state.sshEntries) sshIds.insert(e.id), proxyOwners.insert(e.id);
  for (const auto& s : state.servers) serverIds.insert(s.id), proxyOwners.insert(s.id);
  if (auto st = stores.credentials.CleanupOrphans(serverIds); !st)
    log.push_back("cleanup saved credentials: " + st.error().message());
  if (auto st = stores.ssh.CleanupOrphans(sshIds); !st) log.push_back("cleanup SSH secrets: " + st.error().message());
  if (auto st = stores.proxy.CleanupOrphans(proxyOwners); !st)
    log.push_back("cleanup proxy secrets: " + st.error().message());
  return log;
}

}  // namespace tavix::security
