// The single owner of the persisted launcher state. Readers get deep copies;
// every writer builds the new state on a copy, checks it as a whole, writes
// it durably and only then makes it current, so a failure anywhere leaves
// memory and the state file as they were.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "model/records.h"
#include "model/validate.h"
#include "store/env.h"
#include "store/errors.h"
#include "store/state_keeper.h"

namespace tavix::store {

struct StoreOptions {
  std::shared_ptr<Env> env;                    // the real file system when empty
  std::shared_ptr<const base::Clock> clock;    // the system clock when empty
  std::shared_ptr<base::RandomSource> random;  // the system CSPRNG when empty
  std::optional<base::Logger> logger;          // standard error when empty; lines get "[store] "
};

// Runs on a copy of the stored record under the store's write lock: it must
// only change the copy and must never call the store.
using ServerChange = std::function<base::Status(model::Server&)>;
using SSHEntryChange = std::function<base::Status(model::SSHEntry&)>;

class Store {
 public:
  // Creates the data directory (0700), locks it, and loads the state file
  // with migrations and recovery. The caller computes the directory.
  static base::Result<std::unique_ptr<Store>> open(const std::string& dataDir, StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Absolute path of the primary state file.
  const std::string& dataPath() const { return file_->dataPath(); }
  // How open() came by the state it started with.
  const LoadReport& loadReport() const { return file_->loadReport(); }

  // Readers: deep copies, taken under the shared lock.
  model::State snapshot() const;
  // The current state itself, shared and never changed: every save makes a
  // new one. For readers that go through all of it often and keep nothing.
  std::shared_ptr<const model::State> current() const;
  std::optional<model::Server> server(std::string_view id) const;
  std::optional<model::SSHEntry> sshEntry(std::string_view id) const;
  std::optional<model::MetricsSnapshot> metricsSnapshot(std::string_view serverId) const;
  std::optional<model::SSHSystemInfo> sshSystemInfo(std::string_view entryId) const;

  // Writers: exclusive lock for the whole change, the file write included.
  base::Result<model::Server> createServer(model::Server server);
  base::Result<model::Server> updateServer(std::string_view id, const ServerChange& change);
  base::Result<model::Server> deleteServer(std::string_view id);
  base::Status reorderServers(const std::vector<std::string>& ids);

  base::Result<model::SSHEntry> createSSHEntry(model::SSHEntry entry);
  base::Result<model::SSHEntry> updateSSHEntry(std::string_view id, const SSHEntryChange& change);
  base::Result<model::SSHEntry> deleteSSHEntry(std::string_view id);
  base::Status reorderSSHEntries(const std::vector<std::string>& ids);

  base::Status setPin(const model::PinRecord& pin);
  base::Status changePin(const model::PinRecord& pin);
  base::Status updatePreferences(const model::Preferences& prefs);
  base::Status setTerminalCommands(const std::vector<model::TerminalCommand>& commands);
  base::Status setMetricsSnapshot(std::string_view serverId, const model::MetricsSnapshot& snapshot);
  // The figures of many servers in one save, so that refreshes ending
  // together rewrite the state file once; servers no longer stored are
  // skipped, and nothing is written when none is left.
  base::Status setMetricsSnapshots(const std::map<std::string, model::MetricsSnapshot>& snapshots);
  // What background refreshes gathered, in one save: changes of stored
  // servers, each run like updateServer's (one that fails, or is refused by
  // the server's checks, is left out) and the latest figures. Servers no
  // longer stored are skipped; nothing is written when nothing is left.
  base::Status applyGathered(const std::map<std::string, ServerChange>& changes,
                             const std::map<std::string, model::MetricsSnapshot>& snapshots);
  base::Status setSSHSystemInfo(std::string_view entryId, const model::SSHSystemInfo& info);
  // Configuration import: normalised, checked as a whole, then written.
  base::Status replaceState(const model::State& state);

 private:
  class WriteLock;
  class ReadLock;

  Store(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random,
        std::unique_ptr<StateKeeper> file, model::State initial);

  // Builds the next state on a copy with `change`, checks it as a whole,
  // saves it and makes it current. Runs with the write lock held.
  base::Status commitLocked(const std::function<base::Status(model::State&)>& change);

  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<base::RandomSource> random_;

  // Guards state_ and the saves through file_ (whose path and load report
  // never change after open()): readers take it shared, writers exclusive
  // for the whole change, the file write included.
  mutable std::shared_mutex mu_;
  // Replaced as a whole by each save, so a reader holding the old one keeps
  // a consistent state without a copy.
  std::shared_ptr<const model::State> state_;  // guarded by mu_
  std::unique_ptr<StateKeeper> file_;          // save() guarded by mu_
  // The thread holding the write lock, so a change function that calls back
  // into the store is caught instead of deadlocking. Atomic: read before
  // taking mu_.
  std::atomic<std::thread::id> writer_{};
};

// 32 lower-case hexadecimal characters from 16 bytes of the random source.
base::Result<std::string> NewID(base::RandomSource& random);

// Normalises and checks a copy of a state the way replaceState would,
// leaving every store alone (an import is checked before it is committed).
using model::ValidateReplacement;

}  // namespace tavix::store
