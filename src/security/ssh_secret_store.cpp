/*
 * Keeps SSH secrets as JSON text in a SealedSecretFolder, which seals them and handles the files.
 * Methods that take an entry id pass it through checkEntryId and use only the trimmed form it
 * returns. Set and Get convert between record and text, while SealedCopy and RestoreSealed carry
 * file bytes unchanged for a rollback.
 */
#include "security/ssh_secret_store.h"

#include "base/text.h"
#include "platform/record_id.h"
#include "security/secret_json.h"

namespace tavix::security {
namespace {

// Surrounding white space is dropped before the check, so a padded id and the bare one reach the
// same file. An id that is empty after trimming gets its own message.
base::Result<std::string> checkEntryId(std::string_view raw) {
  const std::string_view id = base::trimSpace(raw);
  if (id.empty()) return base::failMsg("SSH entry ID is required");
  if (!platform::isRecordId(id)) return base::failMsg("invalid SSH entry ID");
  return std::string(id);
}

}  // namespace

base::Result<std::shared_ptr<SealedSSHSecretStore>> NewSSHSecretStore(
    std::string_view statePath, std::shared_ptr<const platform::DataProtector> protector) {
  auto folder = SealedSecretFolder::open(statePath, kSSHSecretFolder, "SSH", std::move(protector));
  if (!folder) return base::fail(folder.error());
  return std::shared_ptr<SealedSSHSecretStore>(new SealedSSHSecretStore(std::move(*folder)));
}

base::Status SealedSSHSecretStore::Set(std::string_view entryId, const model::SSHSecret& secret) {
  auto id = checkEntryId(entryId);
  if (!id) return base::fail(id.error());
  std::string text = encodeSecretJson(secret);
  // The folder wipes text on success and failure alike, so it must not be read after this call.
  return folder_.store(*id, text);
}

base::Result<std::optional<model::SSHSecret>> SealedSSHSecretStore::Get(std::string_view entryId) {
  auto id = checkEntryId(entryId);
  if (!id) return base::fail(id.error());
  auto text = folder_.load(*id);
  if (!text) return base::fail(text.error());
  if (!*text) return std::optional<model::SSHSecret>();
  auto record = decodeSecretJson<model::SSHSecret>(**text);
  // Comes before the error check so that the plain text is cleared even when decoding fails.
  wipeText(**text);
  if (!record) return base::fail(base::Error::wrap("decode SSH secret: ", record.error()));
  return std::optional<model::SSHSecret>(std::move(*record));
}

base::Result<std::optional<std::string>> SealedSSHSecretStore::SealedCopy(std::string_view entryId) {
  auto id = checkEntryId(entryId);
  if (!id) return base::fail(id.error());
  return folder_.loadSealed(*id);
}

base::Status SealedSSHSecretStore::RestoreSealed(std::string_view entryId, const std::string& sealed) {
  auto id = checkEntryId(entryId);
  if (!id) return base::fail(id.error());
  return folder_.storeSealed(*id, sealed);
}

base::Status SealedSSHSecretStore::Delete(std::string_view entryId) {
  auto id = checkEntryId(entryId);
  if (!id) return base::fail(id.error());
  return folder_.remove(*id);
}

base::Status SealedSSHSecretStore::CleanupOrphans(const std::set<std::string>& keep) {
  // Other ".bin" files stay, since their names are not record ids. Entries of keep are not trimmed
  // here: one with stray spaces would match no file name, and its secret would be deleted.
  return folder_.cleanupOrphans(keep, [](std::string_view id) { return platform::isRecordId(id); });
}

}  // namespace tavix::security
