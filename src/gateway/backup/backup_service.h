// Configuration export, import inspection and import commit, apart from
// HTTP: the stores and secret stores come in through the constructor, the
// live sessions through a small interface. The blocking calls (Argon2id,
// secret files, the state file) run on a worker pool; export and commit
// hold the backup lock, inspections hold one of two inspection turns.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "configarchive/archive.h"
#include "gateway/backup/import_commit.h"
#include "gateway/backup/live_sessions.h"
#include "gateway/backup/pending_import.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway::backup {

struct BackupDeps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<security::CredentialStore> credentials;
  std::shared_ptr<security::SSHSecretStore> sshSecrets;
  std::shared_ptr<security::ProxySecretStore> proxySecrets;  // may be empty
  std::shared_ptr<base::RandomSource> random;
  std::shared_ptr<const base::Clock> clock;
  base::Logger logger;
  LiveSessions* live = nullptr;
};

struct ExportedBackup {
  std::string archive;
  std::string fileName;
  ExportedBackup() = default;
  ExportedBackup(ExportedBackup&&) = default;
  ~ExportedBackup();
};

struct InspectSummary {
  configarchive::Manifest manifest;
  std::string token;
  base::Time expiresAt;
};

// What a commit has read back from the pending import.
struct OpenedImport {
  PendingImport pending;
  configarchive::ReadBackup backup;
};

class BackupService {
 public:
  explicit BackupService(BackupDeps deps);
  // The launcher's preferences, for the lock check of a request's cookies.
  model::Preferences preferences() const { return deps_.store->snapshot().preferences; }

  // Serialises exports and commits (held by the caller across the reply).
  base::AsyncLock& backupLock() { return backupLock_; }
  // At most two inspections at once: each holds an upload, a plaintext
  // and a 64 MiB key derivation.
  base::AsyncLock& inspectionTurns() { return inspectionTurns_; }

  // Blocking. `categories` as the page sent them.
  base::Result<ExportedBackup> exportArchive(const std::vector<std::string>& categories, std::string_view password);
  // Blocking. Reads and checks the upload and makes it the pending import.
  base::Result<InspectSummary> inspect(std::string_view archive, std::string_view password, std::string cookie);
  bool cancel(std::string_view token, std::string_view cookie) { return slot_.cancel(token, cookie); }
  // The pending import for this token and cookie, out of the slot.
  base::Result<PendingImport> consume(std::string_view token, std::string_view cookie) {
    return slot_.consume(token, cookie);
  }
  // Blocking: reads the pending archive again and applies the import rules.
  base::Result<configarchive::ReadBackup> readPending(const PendingImport& pending, std::string_view password);
  // Blocking: the new state and secrets, checked as the store would.
  base::Result<PreparedImport> prepare(const std::vector<std::string>& categories, std::string_view mode,
                                       const configarchive::ReadBackup& backup);
  // Blocking: writes them, undoing every secret write when one fails.
  base::Status applyPrepared(const PreparedImport& prepared);

  // Export and commit work in progress is counted, so a shutdown can wait
  // for it; after close() no new work starts.
  bool beginWork();
  void endWork();
  // Refuses new work and waits for running work until the deadline.
  bool close(std::chrono::steady_clock::time_point deadline);

  // The download name: the launcher's local time.
  static std::string downloadFileName(std::time_t now);

 private:
  BackupDeps deps_;
  PendingImportSlot slot_;
  base::AsyncLock backupLock_{1};
  base::AsyncLock inspectionTurns_{2};
  std::mutex workMu_;
  std::condition_variable workDone_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace tavix::gateway::backup
