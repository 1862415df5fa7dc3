/*
 * Stores one sealed file per id in a directory next to the state file. Plain text goes through
 * protectData before it is written and through unprotectData after it is read, both bound to the
 * folder name and the id. loadSealed and storeSealed move the same file bytes without touching the
 * protector. Ids are used in file names unchecked, so callers must validate them first.
 */
#include "security/sealed_secret_folder.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace tavix::security {
namespace {

constexpr std::string_view kFileSuffix = ".bin";

}  // namespace

void wipeText(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Walks arrays and objects recursively and zeroes string values in place; get_ref is needed
// because a copy would leave the original untouched. Object keys and numbers are not wiped.
void wipeJsonTexts(base::Json& j) {
  if (j.is_string())
    wipeText(j.get_ref<std::string&>());
  else if (j.is_structured())
    for (auto& e : j) wipeJsonTexts(e);
}

void wipeJsonTexts(base::OrderedJson& j) {
  if (j.is_string())
    wipeText(j.get_ref<std::string&>());
  else if (j.is_structured())
    for (auto& e : j) wipeJsonTexts(e);
}

// Puts the kind between two fragments, so with kind "proxy" the pair "read " and " secret: " gives
// "read proxy secret: ".
std::string SealedSecretFolder::text(std::string_view before, std::string_view after) const {
  return std::string(before) + kind_ + std::string(after);
}

base::Result<SealedSecretFolder> SealedSecretFolder::open(std::string_view statePath, std::string_view folderName,
                                                          std::string_view kind,
                                                          std::shared_ptr<const platform::DataProtector> protector) {
  // Trimmed first, so a path of spaces is refused as missing instead of yielding a folder in an
  // unintended place.
  const std::string_view path = base::trimSpace(statePath);
  if (path.empty()) return base::failMsg("launcher state path is required");
  if (!protector) return base::failMsg("data protector is required");
  const std::string dir = platform::joinPath(platform::parentDirectory(path), folderName);
  const std::string k(kind);
  if (auto st = platform::makeDirectories(dir, 0700); !st)
    return base::fail(base::Error::wrap("create " + k + " secret directory: ", st.error()));
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0)
    return base::fail(
        base::Error::wrap("inspect " + k + " secret directory: ", platform::sysError("stat", dir, errno)));
  if (!S_ISDIR(info.st_mode)) return base::failMsg(k + " secret path is not a directory");
  return SealedSecretFolder(dir, std::string(folderName), k, std::move(protector));
}

base::Result<std::string> SealedSecretFolder::protectData(std::string_view plain, const std::string& id) const {
  if (plain.empty()) return base::failMsg("cannot encrypt an empty SSH secret");
  // Folder name and id go in as context and must be the same pair in unprotectData. Renaming the
  // folder or changing how ids are written therefore affects secrets already on disk.
  return protector_->protect(plain, {storeName_, id});
}

base::Result<std::string> SealedSecretFolder::unprotectData(std::string_view sealed, const std::string& id) const {
  if (sealed.empty()) return base::failMsg("SSH secret file is empty");
  return protector_->unprotect(sealed, {storeName_, id});
}

base::Status SealedSecretFolder::store(const std::string& id, std::string& plain) const {
  auto sealed = protectData(plain, id);
  // Wiped before the result is checked, so a failed sealing also clears the caller's text. The
  // caller cannot use plain again after this call.
  wipeText(plain);
  if (!sealed) return base::fail(base::Error::wrap(text("protect ", " secret: "), sealed.error()));
  auto st = folder_.writeFile(id + std::string(kFileSuffix), *sealed);
  wipeText(*sealed);
  if (!st) {
    // The error kind tells a failed replacement of the existing file from a failed write, and only
    // the wording of the message depends on it.
    const bool replacing = st.error().is(platform::kErrReplaceFile);
    return base::fail(base::Error::wrap(text(replacing ? "replace " : "write ", " secret: "), st.error()));
  }
  return {};
}

base::Result<std::optional<std::string>> SealedSecretFolder::load(const std::string& id) const {
  auto sealed = folder_.readFile(id + std::string(kFileSuffix));
  if (!sealed) return base::fail(base::Error::wrap(text("read ", " secret: "), sealed.error()));
  // An absent file ends here as an empty optional. A file that exists but has no bytes goes on to
  // unprotectData and is an error, so a truncated secret is not mistaken for none.
  if (!*sealed) return std::optional<std::string>();
  auto plain = unprotectData(**sealed, id);
  if (!plain) return base::fail(base::Error::wrap(text("unprotect ", " secret: "), plain.error()));
  return std::optional<std::string>(std::move(*plain));
}

base::Result<std::optional<std::string>> SealedSecretFolder::loadSealed(const std::string& id) const {
  auto sealed = folder_.readFile(id + std::string(kFileSuffix));
  if (!sealed) return base::fail(base::Error::wrap(text("read ", " secret: "), sealed.error()));
  // Handed over as read, without unsealing, so a later storeSealed can put back identical bytes
  // even if they could not be opened.
  return std::move(*sealed);
}

base::Status SealedSecretFolder::storeSealed(const std::string& id, const std::string& sealed) const {
  auto st = folder_.writeFile(id + std::string(kFileSuffix), sealed);
  if (!st) return base::fail(base::Error::wrap(text("restore ", " secret: "), st.error()));
  return {};
}

base::Status SealedSecretFolder::remove(const std::string& id) const {
  auto removed = folder_.removeFile(id + std::string(kFileSuffix));
  if (!removed) return base::fail(base::Error::wrap(text("delete ", " secret: "), removed.error()));
  return {};
}

base::Status SealedSecretFolder::cleanupOrphans(const std::set<std::string>& keep,
                                                const std::function<bool(std::string_view)>& considered) const {
  auto names = folder_.listRegularFiles();
  if (!names) return base::fail(base::Error::wrap(text("read ", " secret directory: "), names.error()));
  // Starts as success and takes the first failure only; later ones are dropped while the loop goes
  // on deleting.
  base::Status first;
  for (const auto& name : *names) {
    if (!base::endsWith(name, kFileSuffix)) continue;
    // Cutting the 4 characters of ".bin" turns "launcher.bin" into "launcher". The result must
    // equal an entry of keep exactly, or the file counts as an orphan.
    const std::string id = name.substr(0, name.size() - kFileSuffix.size());
    if (!considered(id) || keep.contains(id)) continue;
    auto removed = folder_.removeFile(name);
    if (!removed && first) first = base::fail(base::Error::wrap(text("remove orphan ", " secret: "), removed.error()));
  }
  return first;
}

base::Status SealedSecretFolder::removeTemporaryFiles(std::vector<std::string>* removed) const {
  // The predicate accepts whatever name it is asked about, so leftovers are removed whichever id
  // they belong to.
  auto st = folder_.removeTemporaryFiles([](std::string_view) { return true; }, removed);
  if (!st) return base::fail(base::Error::wrap(text("remove temporary ", " secret file: "), st.error()));
  return {};
}

}  // namespace tavix::security
