// The state file on disk: the data directory and the lock that keeps other
// stores out of it, loading with recovery from the backup or a damaged
// primary, and durable saves that keep the last valid primary as the backup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "model/records.h"
#include "store/env.h"

namespace tavix::store {

// Held for the life of a store so two processes never write one directory.
inline constexpr std::string_view kLockFileName = "launcher-state.lock";

enum class LoadSource { Primary, Backup, Defaults };

struct LoadReport {
  LoadSource source = LoadSource::Defaults;
  // The primary was damaged, or missing while a backup existed: the state in
  // use may name fewer records than an older copy on disk, so secrets that
  // look orphaned may still be wanted by that copy.
  bool recovered = false;
  // Where the damaged primary went; empty when none was archived.
  std::string archivedPath;
};

// Not safe for concurrent use: its owner makes every call after open() under
// one exclusive lock.
class StateKeeper {
 public:
  // Creates the data directory (0700), locks it and clears temporary files
  // a crash left behind.
  static base::Result<std::unique_ptr<StateKeeper>> open(const std::string& dataDir, std::shared_ptr<Env> env,
                                                         std::shared_ptr<const base::Clock> clock, base::Logger log);

  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;
  ~StateKeeper();

  // The state to start with, with migrations and recovery; a damaged
  // primary is archived and replaced before this returns.
  base::Result<model::State> load();
  // Sets the current version, keeps the last valid primary as the backup
  // and replaces the primary durably.
  base::Status save(model::State& next);

  // Absolute path of the primary state file.
  const std::string& dataPath() const { return path_; }
  // How load() came by the state it returned.
  const LoadReport& loadReport() const { return report_; }

 private:
  StateKeeper(std::shared_ptr<Env> env, std::shared_ptr<const base::Clock> clock, base::Logger log, std::string path,
              std::unique_ptr<FileLock> dirLock);

  base::Result<model::State> recoverCorruptState(const base::Error& decodeError, std::string_view damagedBytes);
  std::string backupPath() const { return path_ + ".bak"; }
  base::Status refreshBackup();
  // The backup as a second name of a primary this keeper wrote itself and
  // nothing changed since; false when that cannot be done.
  bool linkBackup();
  void removeStaleTempFiles();

  std::shared_ptr<Env> env_;
  std::shared_ptr<const base::Clock> clock_;
  base::Logger log_;
  std::string path_;
  std::unique_ptr<FileLock> dirLock_;
  LoadReport report_;
  // The primary as this keeper last wrote it; empty when unknown.
  std::optional<platform::FileIdentity> written_;
};

}  // namespace tavix::store
