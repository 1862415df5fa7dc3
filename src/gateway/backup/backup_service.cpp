/*
 * Runs the blocking half of the backup endpoints over the stores given at construction. An export
 * goes from a state snapshot through the payload builder into an archive. An import takes several
 * calls: inspect checks the upload and parks it under a token, consume takes it out again, then
 * readPending, prepare and applyPrepared follow in that order, each using what the one before
 * returned. Only applyPrepared writes to the stores. A counter under workMu_ lets close wait for
 * work that is still running.
 */
#include "gateway/backup/backup_service.h"

#include <ctime>

#include "configarchive/cipher.h"
#include "configarchive/errors.h"
#include "configarchive/validate.h"
#include "gateway/backup/backup_errors.h"
#include "gateway/backup/export_payload.h"
#include "gateway/backup/import_rules.h"

namespace tavix::gateway::backup {

ExportedBackup::~ExportedBackup() { configarchive::wipe(archive); }

namespace {

// Stands in for a secret store the launcher runs without: nothing is saved
// there, and nothing can be.
class MissingCredentials final : public security::CredentialStore {
 public:
  // Deleting succeeds because nothing can be stored here, so clean-up after an import logs no
  // failures. Get and Set fail, which stops an operation that needs a secret.
  base::Status Delete(std::string_view) override { return {}; }
  base::Result<std::optional<std::string>> Get(std::string_view) override {
    return base::failMsg("credential storage is unavailable");
  }
  base::Status Set(std::string_view, std::string_view, std::string_view) override {
    return base::failMsg("credential storage is unavailable");
  }
};

class MissingSSHSecrets final : public security::SSHSecretStore {
 public:
  base::Status Delete(std::string_view) override { return {}; }
  base::Result<std::optional<model::SSHSecret>> Get(std::string_view) override {
    return base::failMsg("SSH secret storage is unavailable");
  }
  base::Status Set(std::string_view, const model::SSHSecret&) override {
    return base::failMsg("SSH secret storage is unavailable");
  }
};

}  // namespace

// slot_ takes its clock from deps_, not from the parameter that has been moved from, so deps_ must
// stay declared before slot_. The clock has to be set.
BackupService::BackupService(BackupDeps deps) : deps_(std::move(deps)), slot_(*deps_.clock) {
  if (!deps_.credentials) deps_.credentials = std::make_shared<MissingCredentials>();
  if (!deps_.sshSecrets) deps_.sshSecrets = std::make_shared<MissingSSHSecrets>();
}

std::string BackupService::downloadFileName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Tavix-backup-%Y%m%d-%H%M%S.tavix.zip", &local);
  return buf;
}

base::Result<ExportedBackup> BackupService::exportArchive(const std::vector<std::string>& categories,
                                                          std::string_view password) {
  auto selection = configarchive::normalizeCategories(categories);
  if (!selection) return base::fail(selection.error());
  // One snapshot serves the whole export, so its records agree with each other even if the store
  // changes meanwhile.
  const model::State state = deps_.store->snapshot();
  auto payload =
      buildConfigExportPayload(*selection, state, {*deps_.credentials, *deps_.sshSecrets, deps_.proxySecrets.get()});
  if (!payload) return base::fail(payload.error());
  ExportedBackup out;
  auto manifest = configarchive::Write(out.archive, *selection, password, *payload, *deps_.random, *deps_.clock);
  if (!manifest) return base::fail(manifest.error());
  out.fileName = downloadFileName(static_cast<std::time_t>(deps_.clock->now().unixSeconds()));
  return out;
}

base::Result<InspectSummary> BackupService::inspect(std::string_view archive, std::string_view password,
                                                    std::string cookie) {
  auto read = configarchive::Read(archive, password);
  if (!read) return base::fail(read.error());
  // Every check comes before slot_.put, so a failed inspection leaves the slot as it was.
  if (auto st = validateImportedPayload(read->manifest.formatVersion, read->payload); !st)
    return base::fail(st.error());
  auto token = base::randomToken(*deps_.random, 32);
  if (!token) return base::fail(base::Error::wrap("create import token: ", token.error()));
  PendingImport pending;
  pending.token = *token;
  pending.cookie = std::move(cookie);
  pending.expiresAt = deps_.clock->now().add(kPendingImportLifetime);
  // The archive is kept as uploaded and the password is not kept, which is why readPending needs
  // the password again at commit.
  pending.archive = std::string(archive);
  pending.manifest = read->manifest;
  for (const auto& c : read->manifest.categories) pending.categorySet.insert(c.key);
  // Built before pending is moved into the slot, because it still reads pending.expiresAt.
  InspectSummary summary{read->manifest, *token, pending.expiresAt};
  slot_.put(std::move(pending));
  return summary;
}

base::Result<configarchive::ReadBackup> BackupService::readPending(const PendingImport& pending,
                                                                   std::string_view password) {
  auto read = configarchive::Read(pending.archive, password);
  if (!read) return base::fail(read.error());
  if (auto st = validateImportedPayload(read->manifest.formatVersion, read->payload); !st)
    return base::fail(st.error());
  return read;
}

base::Result<PreparedImport> BackupService::prepare(const std::vector<std::string>& categories, std::string_view mode,
                                                    const configarchive::ReadBackup& backup) {
  // Works on a fresh snapshot, so changes made between inspection and commit are part of the
  // merge. Nothing is written here.
  auto prepared = prepareConfigImport(categories, mode, deps_.store->snapshot(), backup.payload, backup.manifest,
                                      *deps_.random, *deps_.clock);
  if (!prepared) return base::fail(prepared.error());
  if (auto st = validatePreparedImport(*prepared); !st) return base::fail(st.error());
  return prepared;
}

base::Status BackupService::applyPrepared(const PreparedImport& prepared) {
  return applyPreparedConfigImport(prepared, {*deps_.store, *deps_.credentials, *deps_.sshSecrets,
                                              deps_.proxySecrets.get(), *deps_.live, deps_.logger});
}

// Each call that returns true needs exactly one endWork; after false there must be none, or the
// count drops below the real work.
bool BackupService::beginWork() {
  std::lock_guard lock(workMu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void BackupService::endWork() {
  std::lock_guard lock(workMu_);
  if (--running_ == 0) workDone_.notify_all();
}

// Returns true if the running work ended in time and false if the deadline came first. closed_
// stays set either way, so beginWork keeps refusing.
bool BackupService::close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(workMu_);
  closed_ = true;
  return workDone_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

}  // namespace tavix::gateway::backup
