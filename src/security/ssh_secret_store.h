// Saved SSH passwords, private keys and passphrases: one sealed file per SSH
// entry in the folder "ssh-secrets" beside the state file.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_protection.h"
#include "security/sealed_secret_folder.h"
#include "security/secret_stores.h"

namespace tavix::security {

inline constexpr std::string_view kSSHSecretFolder = "ssh-secrets";

class SealedSSHSecretStore final : public SSHSecretStore {
 public:
  // Ids are trimmed and must then be SSH entry ids (32 lower-case hexadecimal
  // characters).
  base::Status Set(std::string_view entryId, const model::SSHSecret& secret) override;
  base::Result<std::optional<model::SSHSecret>> Get(std::string_view entryId) override;
  base::Status Delete(std::string_view entryId) override;
  base::Result<std::optional<std::string>> SealedCopy(std::string_view entryId) override;
  base::Status RestoreSealed(std::string_view entryId, const std::string& sealed) override;
  // Considers only "<entry id>.bin" regular files.
  base::Status CleanupOrphans(const std::set<std::string>& keep);
  // Removes what interrupted writes left in the folder.
  base::Status removeTemporaryFiles(std::vector<std::string>* removed = nullptr) const {
    return folder_.removeTemporaryFiles(removed);
  }

  const std::string& directory() const { return folder_.directory(); }

 private:
  friend base::Result<std::shared_ptr<SealedSSHSecretStore>> NewSSHSecretStore(
      std::string_view, std::shared_ptr<const platform::DataProtector>);
  explicit SealedSSHSecretStore(SealedSecretFolder folder) : folder_(std::move(folder)) {}

  SealedSecretFolder folder_;
};

// The store for the state file at statePath; creates its folder (0700).
base::Result<std::shared_ptr<SealedSSHSecretStore>> NewSSHSecretStore(
    std::string_view statePath, std::shared_ptr<const platform::DataProtector> protector);

}  // namespace tavix::security
