/*
 * Supplies default behaviour for the store interfaces: a saved-password check built on Get, and
 * refusals for stores that have no sealed form to copy or restore.
 */
#include "security/secret_stores.h"

#include <openssl/crypto.h>

namespace tavix::security {

// Answers in the order of serverIds, one entry per id, duplicates included. A Get that fails
// counts as not saved, so false does not prove that nothing is stored.
std::vector<bool> CredentialStore::HasSaved(const std::vector<std::string>& serverIds) {
  std::vector<bool> out;
  out.reserve(serverIds.size());
  for (const auto& id : serverIds) {
    auto saved = Get(id);
    const bool found = saved && saved->has_value();
    // Get hands out the real password, so it is zeroed once its presence is known.
    if (found) OPENSSL_cleanse((*saved)->data(), (*saved)->size());
    out.push_back(found);
  }
  return out;
}

namespace {
constexpr std::string_view kNoSealedForm = "secret store keeps no sealed form";
}  // namespace

base::Result<std::optional<std::string>> SSHSecretStore::SealedCopy(std::string_view) {
  return base::failMsg(std::string(kNoSealedForm));
}
base::Status SSHSecretStore::RestoreSealed(std::string_view, const std::string&) {
  return base::failMsg(std::string(kNoSealedForm));
}
base::Result<std::optional<std::string>> ProxySecretStore::SealedCopy(std::string_view) {
  return base::failMsg(std::string(kNoSealedForm));
}
base::Status ProxySecretStore::RestoreSealed(std::string_view, const std::string&) {
  return base::failMsg(std::string(kNoSealedForm));
}

}  // namespace tavix::security
