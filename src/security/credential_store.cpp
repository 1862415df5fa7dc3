/*
 * Keeps server passwords in the credential vault, one per server id. Set, Get, HasSaved and Delete
 * trim the id and derive the same vault target from it through targetOf, so what one writes the
 * others find. An unsuitable id is an error for Set alone; the others treat it as having nothing
 * saved.
 */
#include "security/credential_store.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "platform/record_id.h"

namespace tavix::security {
namespace {

std::string targetOf(std::string_view id) { return std::string(platform::kCredentialTargetPrefix) + std::string(id); }

}  // namespace

base::Status VaultCredentialStore::Set(std::string_view serverId, std::string_view userName,
                                       std::string_view password) {
  const std::string_view id = base::trimSpace(serverId);
  if (id.empty()) return base::failMsg("server ID is required");
  // An empty password is never stored: saving "nothing" forgets the old one.
  if (password.empty()) return Delete(id);
  if (password.size() > kMaxSavedPasswordBytes)
    return base::failMsg("saved password exceeds " + std::to_string(kMaxSavedPasswordBytes) + " bytes");
  // Checked after the empty-password case, so clearing the password of an unsuitable id succeeds
  // without doing anything.
  if (!platform::isRecordId(id)) return base::failMsg("encode credential target: invalid server ID");
  if (userName.find('\0') != std::string_view::npos)
    return base::failMsg("encode credential username: invalid argument");

  platform::Credential cred{targetOf(id), std::string(userName), std::string(password)};
  auto st = vault_->write(cred);
  // Runs before the status is looked at, so this copy of the password is wiped whether or not the
  // write worked.
  OPENSSL_cleanse(cred.blob.data(), cred.blob.size());
  if (!st) return base::fail(base::Error::wrap("write saved credential: ", st.error()));
  return {};
}

// Callers must tell two outcomes apart: an empty optional means that nothing is saved, an error
// means that the vault could not be read.
base::Result<std::optional<std::string>> VaultCredentialStore::Get(std::string_view serverId) {
  const std::string_view id = base::trimSpace(serverId);
  // No Set ever writes under anything but a server id.
  if (!platform::isRecordId(id)) return std::optional<std::string>();
  auto cred = vault_->read(targetOf(id));
  if (!cred) return base::fail(base::Error::wrap("read saved credential: ", cred.error()));
  if (!*cred) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*cred)->blob));
}

std::vector<bool> VaultCredentialStore::HasSaved(const std::vector<std::string>& serverIds) {
  // No Set ever writes under anything but a server id; an empty target is
  // never a credential's.
  std::vector<std::string> targets;
  targets.reserve(serverIds.size());
  for (const auto& serverId : serverIds) {
    const std::string_view id = base::trimSpace(serverId);
    // The empty string holds the place of an unsuitable id; skipping it would shift later targets
    // away from their position in serverIds.
    targets.push_back(platform::isRecordId(id) ? targetOf(id) : std::string());
  }
  return vault_->opens(targets);
}

base::Status VaultCredentialStore::Delete(std::string_view serverId) {
  const std::string_view id = base::trimSpace(serverId);
  // Reports success, since the wanted state, no such credential, already holds.
  if (!platform::isRecordId(id)) return {};
  if (auto st = vault_->remove(targetOf(id)); !st)
    return base::fail(base::Error::wrap("delete saved credential: ", st.error()));
  return {};
}

base::Status VaultCredentialStore::CleanupOrphans(const std::set<std::string>& keep) {
  return vault_->removeOrphans(keep);
}

}  // namespace tavix::security
