/*
 * Keeps each credential as JSON sealed by the data protector in a file of its own. Write, read and
 * remove first turn the target into a file name, so a malformed target fails before the folder is
 * touched. Writing goes from struct to JSON to sealed bytes; reading goes back the same way, and
 * both wipe the intermediate copies of the secret. The opens calls share a cache under one mutex,
 * which ties each answer to the identities of the sealed file and the key file. That mutex is not
 * held while a credential is read.
 */
#include "platform/credential_vault.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/json.h"
#include "platform/paths.h"
#include "platform/record_id.h"

namespace tavix::platform {
namespace {

// The sealed content of one credential file.
struct StoredCredential {
  std::string target;
  std::string userName;
  std::string blob;  // Base64
};

}  // namespace
}  // namespace tavix::platform

namespace tavix::base {
template <>
struct JsonSchema<platform::StoredCredential> {
  using R = platform::StoredCredential;
  // These JSON names are part of the content of the sealed files, so files already written depend
  // on them.
  static constexpr auto fields =
      std::make_tuple(field("target", &R::target), field("user_name", &R::userName), field("blob", &R::blob));
};
}  // namespace tavix::base

namespace tavix::platform {
namespace {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Walks down to the leaves and clears string values in place; object keys, numbers and booleans
// stay as they are.
void wipe(base::OrderedJson& j) {
  if (j.is_string()) {
    wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& e : j) wipe(e);
  }
}

void wipe(base::Json& j) {
  if (j.is_string()) {
    wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& e : j) wipe(e);
  }
}

constexpr std::string_view kFileSuffix = ".bin";

// The file of a target; only targets made of the prefix and a record id have
// one.
base::Result<std::string> fileNameOf(std::string_view target) {
  // Only text that passes isRecordId after the prefix becomes part of a path:
  // "TavixRemoteLogin/<id>" is stored as "<id>.bin".
  if (!target.starts_with(kCredentialTargetPrefix) || !isRecordId(target.substr(kCredentialTargetPrefix.size())))
    return base::failMsg("invalid credential target");
  return std::string(target.substr(kCredentialTargetPrefix.size())) + std::string(kFileSuffix);
}

// The owner is the whole target, prefix included, so a change to the prefix or the folder name
// makes existing files fail to open. The result only views the target, which must outlive it.
SealBinding bindingOf(std::string_view target) { return {kCredentialFolderName, target}; }

}  // namespace

base::Result<std::shared_ptr<CredentialVault>> CredentialVault::open(const std::string& dataDirectory,
                                                                     std::shared_ptr<const DataProtector> protector) {
  if (dataDirectory.empty()) return base::failMsg("data directory is required");
  if (!protector) return base::failMsg("data protector is required");
  const std::string dir = joinPath(dataDirectory, kCredentialFolderName);
  if (auto st = makeDirectories(dir, 0700); !st)
    return base::fail(base::Error::wrap("create credential directory: ", st.error()));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<CredentialVault>(new CredentialVault(dir, std::move(protector)));
}

base::Status CredentialVault::write(const Credential& cred) const {
  auto name = fileNameOf(cred.target);
  if (!name) return base::fail(name.error());
  // The limit counts the raw secret, before Base64 makes it longer: 2560 bytes pass, 2561 do not.
  if (cred.blob.size() > kMaxCredentialBlobBytes)
    return base::failMsg("credential blob exceeds " + std::to_string(kMaxCredentialBlobBytes) + " bytes");

  StoredCredential stored{cred.target, cred.userName, base::base64StdEncode(cred.blob)};
  base::OrderedJson j = base::toJson(stored);
  std::string text = base::dumpJson(j);
  // The JSON tree and the struct each hold their own copy of the encoded secret. Both are cleared
  // before protect runs, so its error path has only the text left to wipe, and that happens before
  // the result is looked at.
  wipe(j);
  wipe(stored.blob);
  auto sealed = protector_->protect(text, bindingOf(cred.target));
  wipe(text);
  if (!sealed) return base::fail(base::Error::wrap("seal credential: ", sealed.error()));
  auto st = folder_.writeFile(*name, *sealed);
  wipe(*sealed);
  if (!st) return base::fail(base::Error::wrap("write credential: ", st.error()));
  return {};
}

base::Result<std::optional<Credential>> CredentialVault::read(std::string_view target) const {
  auto name = fileNameOf(target);
  if (!name) return base::fail(name.error());
  auto sealed = folder_.readFile(*name);
  if (!sealed) return base::fail(base::Error::wrap("read credential: ", sealed.error()));
  if (!*sealed) return std::optional<Credential>();
  auto text = protector_->unprotect(**sealed, bindingOf(target));
  if (!text) return base::fail(base::Error::wrap("open credential: ", text.error()));
  auto parsed = base::parseJson(*text);
  wipe(*text);
  // The parser's message quotes the text it choked on, which is secret.
  if (!parsed) return base::failMsg("decode credential: sealed content is not valid JSON");
  StoredCredential stored;
  auto st = base::fromJson(*parsed, stored);
  wipe(*parsed);
  if (!st) {
    // Decoding may have filled the blob before it failed on another field.
    wipe(stored.blob);
    return base::fail(base::Error::wrap("decode credential: ", st.error()));
  }
  auto blob = base::base64StdDecode(stored.blob);
  wipe(stored.blob);
  if (!blob) return base::failMsg("decode credential: invalid secret encoding");
  Credential cred{std::move(stored.target), std::move(stored.userName), std::move(*blob)};
  return std::optional<Credential>(std::move(cred));
}

namespace {

// A key that is missing and a key that cannot be identified both give nullopt. That does not fail
// the caller; it only keeps cached answers from being used or stored.
std::optional<FileIdentity> sealKeyIdentity(const DataProtector& protector) {
  auto key = identifyRegularFile(protector.keyPath());
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

bool CredentialVault::opens(std::string_view target) const {
  return opens(std::vector<std::string>{std::string(target)})[0];
}

std::vector<bool> CredentialVault::opens(const std::vector<std::string>& targets) const {
  const std::optional<FileIdentity> key = sealKeyIdentity(*protector_);
  std::vector<bool> out(targets.size(), false);
  std::vector<size_t> unknown;
  uint64_t look;
  {
    std::lock_guard lock(knownMu_);
    // Asked under the lock, so that moving the counter and copying it are one step. If an answer
    // was stored in look 4 and the counter is now 5, it misses the test below and opensWith
    // compares file identities instead.
    if (!watch_.quiet()) ++look_;
    look = look_;
    for (size_t i = 0; i < targets.size(); ++i) {
      auto it = known_.find(targets[i]);
      if (key && it != known_.end() && it->second.look == look && it->second.key == *key) {
        out[i] = it->second.opens;
      } else {
        unknown.push_back(i);
      }
    }
  }
  // Runs after the lock is released, because opensWith takes the same mutex, which is not
  // recursive. Results go back by index, so the output keeps the order of the targets, duplicates
  // included.
  for (size_t i : unknown) out[i] = opensWith(targets[i], key, look);
  return out;
}

bool CredentialVault::opensWith(std::string_view target, const std::optional<FileIdentity>& key, uint64_t look) const {
  auto name = fileNameOf(target);
  if (!name) return false;
  // Both identities are taken before the file is read: a change while it
  // is read makes the next look read it again.
  // A missing file is an answer too: nothing opens until a file comes.
  auto sealed = identifyRegularFile(folder_.filePath(*name));
  const bool identified = sealed && key;
  if (identified) {
    std::lock_guard lock(knownMu_);
    if (auto it = known_.find(target); it != known_.end() && it->second.sealed == *sealed && it->second.key == *key) {
      // The same sealed file and key still stand there, so the old answer holds. Moving its look
      // forward lets the next call answer without an lstat of this file.
      it->second.look = look;
      return it->second.opens;
    }
  }
  auto cred = read(target);
  // A read error counts as "does not open", just like a missing file; the reason is not passed on.
  const bool found = cred && cred->has_value();
  if (found) {
    wipe((*cred)->blob);
    wipe((*cred)->userName);
  }
  std::lock_guard lock(knownMu_);
  if (identified) {
    known_.insert_or_assign(std::string(target), KnownAnswer{*sealed, *key, found, look});
  } else if (auto it = known_.find(target); it != known_.end()) {
    // Without both identities a later call could not tell whether the answer still holds, so an
    // older one is dropped too.
    known_.erase(it);
  }
  return found;
}

base::Status CredentialVault::remove(std::string_view target) const {
  auto name = fileNameOf(target);
  if (!name) return base::fail(name.error());
  auto removed = folder_.removeFile(*name);
  if (!removed) return base::fail(base::Error::wrap("delete credential: ", removed.error()));
  return {};
}

base::Status CredentialVault::removeOrphans(const std::set<std::string>& keepIds) const {
  auto names = folder_.listRegularFiles();
  if (!names) return base::fail(base::Error::wrap("read credential directory: ", names.error()));
  base::Status first;
  for (const auto& name : *names) {
    if (!name.ends_with(kFileSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kFileSuffix.size());
    // Files not named by a record id are left alone. An empty keepIds keeps no credential at all.
    if (!isRecordId(id) || keepIds.contains(id)) continue;
    auto removed = folder_.removeFile(name);
    // The status starts as success and is set once, so later failures do not replace the first.
    if (!removed && first) first = base::fail(base::Error::wrap("remove orphan credential: ", removed.error()));
  }
  return first;
}

base::Status CredentialVault::removeTemporaryFiles(std::vector<std::string>* removed) const {
  return folder_.removeTemporaryFiles([](std::string_view) { return true; }, removed);
}

}  // namespace tavix::platform
