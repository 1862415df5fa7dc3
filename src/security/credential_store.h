// Saved sign-in passwords of remote servers: one credential per server in the
// credential vault, under the target "TavixRemoteLogin/<server id>", holding
// the server's user name and the password's UTF-8 bytes.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_vault.h"
#include "security/secret_stores.h"

namespace tavix::security {

inline constexpr size_t kMaxSavedPasswordBytes = platform::kMaxCredentialBlobBytes;  // 2560

class VaultCredentialStore final : public CredentialStore {
 public:
  explicit VaultCredentialStore(std::shared_ptr<const platform::CredentialVault> vault) : vault_(std::move(vault)) {}

  // Ids are trimmed. Only server ids (32 lower-case hexadecimal characters)
  // name a credential: Set refuses any other id, Get finds nothing under it
  // and Delete has nothing to remove.
  base::Status Set(std::string_view serverId, std::string_view userName, std::string_view password) override;
  base::Result<std::optional<std::string>> Get(std::string_view serverId) override;
  // Answered by the vault, which opens a sealed file only when it changed.
  std::vector<bool> HasSaved(const std::vector<std::string>& serverIds) override;
  base::Status Delete(std::string_view serverId) override;
  // Removes the saved passwords of servers not in keep.
  base::Status CleanupOrphans(const std::set<std::string>& keep);
  const std::string& directory() const { return vault_->directory(); }
  // Removes what interrupted writes left in the vault.
  base::Status removeTemporaryFiles(std::vector<std::string>* removed = nullptr) const {
    return vault_->removeTemporaryFiles(removed);
  }

 private:
  std::shared_ptr<const platform::CredentialVault> vault_;
};

}  // namespace tavix::security
