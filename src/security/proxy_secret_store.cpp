/*
 * Keeps proxy secrets as JSON text in a SealedSecretFolder, which does the sealing and file work.
 * Methods that take an owner id check it before the folder sees it, because the id becomes part of
 * a file name. Records pass through encodeSecretJson on the way in and decodeSecretJson on the way
 * out, while sealed copies bypass both.
 */
#include "security/proxy_secret_store.h"

#include "platform/record_id.h"
#include "security/secret_json.h"

namespace tavix::security {
namespace {

base::Result<std::string> checkId(std::string_view id) {
  if (!isProxySecretId(id)) return base::failMsg("invalid proxy secret ID");
  return std::string(id);
}

}  // namespace

bool isProxySecretId(std::string_view id) { return id == kLauncherProxySecretId || platform::isRecordId(id); }

base::Result<std::shared_ptr<SealedProxySecretStore>> NewProxySecretStore(
    std::string_view statePath, std::shared_ptr<const platform::DataProtector> protector) {
  auto folder = SealedSecretFolder::open(statePath, kProxySecretFolder, "proxy", std::move(protector));
  if (!folder) return base::fail(folder.error());
  return std::shared_ptr<SealedProxySecretStore>(new SealedProxySecretStore(std::move(*folder)));
}

base::Status SealedProxySecretStore::Set(std::string_view ownerId, const model::ProxySecret& secret) {
  auto id = checkId(ownerId);
  if (!id) return base::fail(id.error());
  std::string text = encodeSecretJson(secret);
  // The folder wipes text whether or not the write succeeds, so nothing is left to clean here.
  return folder_.store(*id, text);
}

base::Result<std::optional<model::ProxySecret>> SealedProxySecretStore::Get(std::string_view ownerId) {
  auto id = checkId(ownerId);
  if (!id) return base::fail(id.error());
  auto text = folder_.load(*id);
  if (!text) return base::fail(text.error());
  // No file is a success with an empty optional, distinct from the error returned for a file that
  // cannot be read or opened.
  if (!*text) return std::optional<model::ProxySecret>();
  auto record = decodeSecretJson<model::ProxySecret>(**text);
  // Wiped before the decode result is looked at, so a malformed record leaves no plain text
  // either.
  wipeText(**text);
  if (!record) return base::fail(base::Error::wrap("decode proxy secret: ", record.error()));
  return std::optional<model::ProxySecret>(std::move(*record));
}

base::Result<std::optional<std::string>> SealedProxySecretStore::SealedCopy(std::string_view ownerId) {
  auto id = checkId(ownerId);
  if (!id) return base::fail(id.error());
  return folder_.loadSealed(*id);
}

base::Status SealedProxySecretStore::RestoreSealed(std::string_view ownerId, const std::string& sealed) {
  auto id = checkId(ownerId);
  if (!id) return base::fail(id.error());
  return folder_.storeSealed(*id, sealed);
}

base::Status SealedProxySecretStore::Delete(std::string_view ownerId) {
  auto id = checkId(ownerId);
  if (!id) return base::fail(id.error());
  return folder_.remove(*id);
}

base::Status SealedProxySecretStore::CleanupOrphans(const std::set<std::string>& keep) {
  // The filter lets "launcher" through as well, so keep must contain it or the launcher's own
  // saved secret is deleted as an orphan.
  return folder_.cleanupOrphans(keep, isProxySecretId);
}

}  // namespace tavix::security
