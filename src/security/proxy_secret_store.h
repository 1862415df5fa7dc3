// Saved proxy passwords: one sealed file per route owner in the folder
// "proxy-secrets" beside the state file. Owners are servers and SSH entries
// (by id) and the launcher's own route ("launcher").
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "platform/data_protection.h"
#include "security/sealed_secret_folder.h"
#include "security/secret_stores.h"

namespace tavix::security {

inline constexpr std::string_view kProxySecretFolder = "proxy-secrets";
inline constexpr std::string_view kLauncherProxySecretId = model::kLauncherProxyOwnerId;  // "launcher"

// Exactly "launcher" or a record id; nothing is trimmed.
bool isProxySecretId(std::string_view id);

class SealedProxySecretStore final : public ProxySecretStore {
 public:
  base::Status Set(std::string_view ownerId, const model::ProxySecret& secret) override;
  base::Result<std::optional<model::ProxySecret>> Get(std::string_view ownerId) override;
  base::Status Delete(std::string_view ownerId) override;
  base::Result<std::optional<std::string>> SealedCopy(std::string_view ownerId) override;
  base::Status RestoreSealed(std::string_view ownerId, const std::string& sealed) override;
  // Considers only "<accepted id>.bin" regular files.
  base::Status CleanupOrphans(const std::set<std::string>& keep) override;
  // Removes what interrupted writes left in the folder.
  base::Status removeTemporaryFiles(std::vector<std::string>* removed = nullptr) const {
    return folder_.removeTemporaryFiles(removed);
  }

  const std::string& directory() const { return folder_.directory(); }

 private:
  friend base::Result<std::shared_ptr<SealedProxySecretStore>> NewProxySecretStore(
      std::string_view, std::shared_ptr<const platform::DataProtector>);
  explicit SealedProxySecretStore(SealedSecretFolder folder) : folder_(std::move(folder)) {}

  SealedSecretFolder folder_;
};

base::Result<std::shared_ptr<SealedProxySecretStore>> NewProxySecretStore(
    std::string_view statePath, std::shared_ptr<const platform::DataProtector> protector);

}  // namespace tavix::security
