// The part the SSH and proxy secret stores share: a folder beside the state
// file with one sealed file "<owner id>.bin" per owner. The folder works on
// the JSON text of a record; the stores turn records into text and back and
// decide which ids they accept. Error texts name the kind of secret ("SSH",
// "proxy").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/data_protection.h"
#include "platform/private_directory.h"

namespace tavix::security {

class SealedSecretFolder {
 public:
  // <folder of statePath>/<folderName>, created 0700 when missing.
  static base::Result<SealedSecretFolder> open(std::string_view statePath, std::string_view folderName,
                                               std::string_view kind,
                                               std::shared_ptr<const platform::DataProtector> protector);

  const std::string& directory() const { return folder_.path(); }

  // Seals text for id and writes it; wipes text on every path.
  base::Status store(const std::string& id, std::string& text) const;
  // The opened text of id's file (the caller wipes it); nullopt without a file.
  base::Result<std::optional<std::string>> load(const std::string& id) const;
  base::Status remove(const std::string& id) const;
  // The file's bytes as they are (nullopt without a file), and writing such
  // bytes back.
  base::Result<std::optional<std::string>> loadSealed(const std::string& id) const;
  base::Status storeSealed(const std::string& id, const std::string& sealed) const;
  // Deletes every regular file "<id>.bin" whose id passes considered and is not
  // in keep; goes on after a failure and returns the first one.
  base::Status cleanupOrphans(const std::set<std::string>& keep,
                              const std::function<bool(std::string_view)>& considered) const;
  // Removes what interrupted writes left behind (call before anything writes
  // to the folder).
  base::Status removeTemporaryFiles(std::vector<std::string>* removed) const;

  // The sealing pair both stores use.
  base::Result<std::string> protectData(std::string_view plain, const std::string& id) const;
  base::Result<std::string> unprotectData(std::string_view sealed, const std::string& id) const;

 private:
  SealedSecretFolder(std::string directory, std::string folderName, std::string kind,
                     std::shared_ptr<const platform::DataProtector> protector)
      : folder_(std::move(directory)),
        storeName_(std::move(folderName)),
        kind_(std::move(kind)),
        protector_(std::move(protector)) {}

  std::string text(std::string_view before, std::string_view after) const;

  platform::PrivateDirectory folder_;
  std::string storeName_;
  std::string kind_;
  std::shared_ptr<const platform::DataProtector> protector_;
};

// Overwrites every text inside a JSON value with zeros.
void wipeJsonTexts(base::Json& j);
void wipeJsonTexts(base::OrderedJson& j);
void wipeText(std::string& s);

}  // namespace tavix::security
