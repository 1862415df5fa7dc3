// The Linux stand-in for a system credential manager: generic credentials,
// each addressed by a target name "TavixRemoteLogin/<record id>", kept as one
// sealed file per target in an owner-only folder of the data directory.
//
// A credential holds a user name and a secret blob of at most 2560 bytes (the
// blob limit of the Windows credential manager that the launcher's data
// exports assume). The sealed file is bound to its target, so a file renamed
// to another target's name does not open.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/data_protection.h"
#include "platform/file_system.h"
#include "platform/folder_watch.h"
#include "platform/private_directory.h"

namespace tavix::platform {

inline constexpr std::string_view kCredentialTargetPrefix = "TavixRemoteLogin/";
inline constexpr std::string_view kCredentialFolderName = "credentials";
inline constexpr size_t kMaxCredentialBlobBytes = 2560;

struct Credential {
  std::string target;
  std::string userName;
  std::string blob;
};

class CredentialVault {
 public:
  // Creates <dataDirectory>/credentials (0700) when missing.
  static base::Result<std::shared_ptr<CredentialVault>> open(const std::string& dataDirectory,
                                                             std::shared_ptr<const DataProtector> protector);

  // Creates or replaces the credential of cred.target.
  base::Status write(const Credential& cred) const;
  // nullopt when the target has no credential.
  base::Result<std::optional<Credential>> read(std::string_view target) const;
  // Whether read() would find a credential of the target that opens. While
  // its sealed file and the seal key are the files of the last answer, the
  // answer is given again without opening the file (the dashboard asks this
  // of every server on every poll); while nothing in the folder changed
  // since then, without looking at the file at all.
  bool opens(std::string_view target) const;
  // The same for many targets, looking at the seal key once.
  std::vector<bool> opens(const std::vector<std::string>& targets) const;
  // Removing a credential that does not exist succeeds.
  base::Status remove(std::string_view target) const;
  // Removes the credential files whose record id is not in keepIds; goes on
  // after a failure and returns the first one.
  base::Status removeOrphans(const std::set<std::string>& keepIds) const;
  // Removes what an interrupted write left behind (call before anything
  // writes to the vault).
  base::Status removeTemporaryFiles(std::vector<std::string>* removed = nullptr) const;

  const std::string& directory() const { return folder_.path(); }

 private:
  CredentialVault(std::string directory, std::shared_ptr<const DataProtector> protector)
      : folder_(std::move(directory)), protector_(std::move(protector)), watch_(folder_.path()) {}

  bool opensWith(std::string_view target, const std::optional<FileIdentity>& key, uint64_t look) const;

  struct KnownAnswer {
    // None: no file had the target's name.
    std::optional<FileIdentity> sealed;
    FileIdentity key;
    bool opens = false;
    // The look of the folder in which the sealed file was last identified.
    uint64_t look = 0;
  };

  PrivateDirectory folder_;
  std::shared_ptr<const DataProtector> protector_;
  mutable std::mutex knownMu_;
  // Found by text without a copy; a dashboard asks for thousands at once,
  // all sharing the target prefix, so they are hashed rather than ordered.
  struct TargetHash {
    using is_transparent = void;
    size_t operator()(std::string_view target) const { return std::hash<std::string_view>{}(target); }
  };
  mutable std::unordered_map<std::string, KnownAnswer, TargetHash, std::equal_to<>> known_;
  // Moves on whenever the folder may have changed: an answer identified in
  // the current look still holds without a look at its file.
  mutable FolderWatch watch_;
  mutable uint64_t look_ = 1;
};

}  // namespace tavix::platform
