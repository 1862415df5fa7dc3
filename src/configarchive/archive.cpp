/*
 * Turns a configuration payload into a ZIP archive in memory and back. Write checks its input,
 * encodes the payload and the manifest as JSON, seals the payload when a password is given and
 * adds the two entries. Read takes the reverse path and accepts the result only when manifest and
 * payload agree on counts and on the credential flag. Both sides hand the cipher the manifest's
 * exact entry bytes, which ties the two entries together. Strict JSON decoding serves both
 * entries, and buffers holding payload text are wiped by scope guards.
 */
#include "configarchive/archive.h"

#include <memory>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_depth.h"
#include "configarchive/cipher.h"
#include "configarchive/validate.h"
#include "configarchive/zip_reader.h"
#include "configarchive/zip_writer.h"

namespace tavix::configarchive {
namespace {

// Wipes a buffer when it goes out of scope, on every path.
struct WipeOnExit {
  // Held by reference, so the guard must be declared after its string and is destroyed before it.
  // What counts is the string's content at scope exit, so a guard may be set on a buffer that is
  // still empty and filled later.
  std::string& bytes;
  ~WipeOnExit() { wipe(bytes); }
};

base::Error invalidBecause(std::string_view why) { return base::Error::of(ErrInvalidBackup, why); }

// Any failure while reading an archive is reported as a damaged backup,
// whatever value it carried, except for the few values Read names itself.
base::Error asInvalid(const base::Error& e) {
  // Passed on as it is, so its message is not wrapped again. Other errors keep their message but
  // lose their kind, and callers see one value for damage.
  if (e.is(ErrInvalidBackup)) return e;
  return base::Error::of(ErrInvalidBackup, e.message());
}

base::Status writeEntry(ZipWriter& zip, std::string_view name, std::string_view content) {
  if (auto st = zip.addEntry(name, content); !st)
    return base::fail(base::Error::wrap("write configuration backup entry: ", st.error()));
  return {};
}

}  // namespace

// Works on a local value and moves it to out only after complete success, so a failed decode
// leaves out as it was.
template <class T>
base::Status decodeStrict(std::string_view text, T& out) {
  if (auto st = base::checkJsonDepth(text); !st) return base::failMsg("invalid JSON");
  // Exceptions are switched off here: a syntax error gives a discarded value, tested next.
  base::Json j = base::Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Tell a second value apart from broken JSON: the stream form stops
    // after the first complete value.
    if (!base::parseJson(text, true)) return base::failMsg("invalid JSON");
    // Text such as {} {} ends here, since its first value parses alone, while a lone { fails both
    // parses and is plain invalid JSON.
    return base::failMsg("unexpected trailing JSON value");
  }
  T value{};
  if (auto st = base::fromJson(j, value, base::Strictness::Strict); !st) return st;
  out = std::move(value);
  return {};
}

// The template body lives in this source file, so other sources can link only against the types
// instantiated here. A further type needs its own line.
template base::Status decodeStrict<Manifest>(std::string_view, Manifest&);
template base::Status decodeStrict<Payload>(std::string_view, Payload&);

// The order matters: selection, password, payload and size are all checked before the ZIP writer
// is given out, so those failures leave out untouched.
base::Result<Manifest> Write(std::string& out, const std::vector<std::string>& categories, std::string_view password,
                             const Payload& payload, base::RandomSource& random, const base::Clock& clock) {
  auto selection = normalizeCategories(categories);
  if (!selection) return base::fail(selection.error());
  // Computed once for both the password rule and the manifest flag. Read recomputes it from the
  // decoded payload and refuses a difference.
  const bool credentials = HasCredentials(payload);
  if (auto st = validatePassword(password, credentials); !st) return base::fail(st.error());
  if (auto st = validatePayload(*selection, kFormatVersion, payload); !st) return base::fail(st.error());

  std::string payloadJson;
  WipeOnExit wipePayload{payloadJson};
  try {
    payloadJson = base::toJsonText(payload);
  } catch (const std::exception& e) {
    return base::failMsg(std::string("encode configuration backup payload: ") + e.what());
  }
  // Read caps the payload at the same limit, so a larger one would give a backup that cannot be
  // restored. Exactly 33554432 bytes still passes.
  if (payloadJson.size() > kMaxPayloadBytes) return base::fail(ErrBackupTooLarge);

  Manifest manifest;
  manifest.format = std::string(kFormat);
  manifest.formatVersion = kFormatVersion;
  manifest.createdAt = clock.now();
  manifest.appVersion = std::string(kAppVersion);
  // An empty password selects the plain form, which Read refuses if the credential flag is set.
  manifest.encrypted = !password.empty();
  manifest.credentialsIncluded = credentials;
  for (const auto& key : *selection) manifest.categories.push_back({key, CountCategory(payload, key)});

  std::string sealed;
  WipeOnExit wipeSealed{sealed};
  if (manifest.encrypted) {
    // Salt and nonce are drawn anew for each backup, because AES-GCM must not use one nonce twice
    // under the same key. The lengths are checked because decryptPayload accepts no others.
    auto salt = random.bytes(kSaltBytes);
    if (!salt) return base::fail(base::Error::wrap("generate backup salt: ", salt.error()));
    if (salt->size() != kSaltBytes) return base::failMsg("generate backup salt: short read");
    auto nonce = random.bytes(kNonceBytes);
    if (!nonce) return base::fail(base::Error::wrap("generate backup nonce: ", nonce.error()));
    if (nonce->size() != kNonceBytes) return base::failMsg("generate backup nonce: short read");
    manifest.encryption = EncryptionInfo{std::string(kKdf),
                                         kKdfMemoryKiB,
                                         kKdfIterations,
                                         kKdfParallelism,
                                         kKeyLength,
                                         base::base64RawStdEncode(*salt),
                                         base::base64RawStdEncode(*nonce)};
  }
  // Encoded once, after the encryption block is filled in. The same string becomes the ZIP entry
  // and the cipher's additional data; encoding it again or changing it in between could make the
  // backup impossible to open.
  std::string manifestJson;
  try {
    manifestJson = base::toJsonText(manifest);
  } catch (const std::exception& e) {
    return base::failMsg(std::string("encode configuration backup manifest: ") + e.what());
  }

  ZipWriter zip(out);
  if (auto st = writeEntry(zip, kManifestEntry, manifestJson); !st) return base::fail(st.error());
  if (manifest.encrypted) {
    // Taken back from the manifest text, so sealing uses the very values a reader will decode.
    auto salt = base::base64RawStdDecode(manifest.encryption->salt);
    auto nonce = base::base64RawStdDecode(manifest.encryption->nonce);
    auto result = encryptPayload(payloadJson, password, *salt, *nonce, manifestJson);
    if (!result) return base::fail(result.error());
    sealed = std::move(*result);
    if (auto st = writeEntry(zip, kSealedPayloadEntry, sealed); !st) return base::fail(st.error());
  } else {
    if (auto st = writeEntry(zip, kPayloadEntry, payloadJson); !st) return base::fail(st.error());
  }
  if (auto st = zip.finish(); !st)
    return base::fail(base::Error::wrap("finish configuration backup archive: ", st.error()));
  return manifest;
}

// Goes from cheap outer checks inward: size, ZIP structure, manifest, password, then payload.
// Password errors therefore arise only for an archive whose manifest has already been accepted.
base::Result<ReadBackup> Read(std::string_view archive, std::string_view password) {
  if (archive.empty()) return base::fail(invalidBecause("empty archive"));
  if (archive.size() > kMaxArchiveBytes) return base::fail(ErrBackupTooLarge);

  auto zip = ZipReader::open(archive);
  if (!zip) return base::fail(asInvalid(zip.error()));

  std::set<std::string> names;
  const ZipEntryInfo* manifestEntry = nullptr;
  const ZipEntryInfo* otherEntry = nullptr;
  for (const auto& e : (*zip)->entries()) {
    if (e.directory) return base::fail(invalidBecause("directory entry"));
    if (!names.insert(e.name).second) return base::fail(invalidBecause("repeated entry name"));
  }
  // With distinct names and exactly two entries, finding the manifest means the other pointer is
  // set too. If neither is the manifest, manifestEntry stays null and is caught below.
  if ((*zip)->entries().size() != 2) return base::fail(invalidBecause("archive must hold exactly two entries"));
  for (const auto& e : (*zip)->entries()) {
    if (e.name == kManifestEntry)
      manifestEntry = &e;
    else
      otherEntry = &e;
  }
  if (manifestEntry == nullptr) return base::fail(invalidBecause("manifest is missing"));

  // The raw bytes are kept after decoding because decryptPayload must authenticate them exactly as
  // stored.
  auto manifestBytes = (*zip)->read(*manifestEntry, kMaxManifestBytes);
  if (!manifestBytes) return base::fail(asInvalid(manifestBytes.error()));
  ReadBackup out;
  if (auto st = decodeStrict(*manifestBytes, out.manifest); !st) return base::fail(asInvalid(st.error()));
  if (auto st = validateManifest(out.manifest); !st) return base::fail(st.error());

  std::string plain;
  WipeOnExit wipePlain{plain};
  if (!out.manifest.encrypted) {
    // The encrypted flag, the entry name and the presence of the encryption block must all tell
    // the same story; the sealed branch makes the mirrored check.
    if (otherEntry->name != kPayloadEntry || out.manifest.encryption)
      return base::fail(invalidBecause("payload entry"));
    if (out.manifest.credentialsIncluded) return base::fail(invalidBecause("unencrypted backup with credentials"));
    auto bytes = (*zip)->read(*otherEntry, kMaxPayloadBytes);
    if (!bytes) return base::fail(asInvalid(bytes.error()));
    plain = std::move(*bytes);
  } else {
    if (password.empty()) return base::fail(ErrBackupPasswordRequired);
    // A password that breaks the rules is refused before the costly key derivation.
    if (!validatePassword(password, true)) return base::fail(ErrInvalidBackupPassword);
    if (otherEntry->name != kSealedPayloadEntry || !out.manifest.encryption)
      return base::fail(invalidBecause("payload entry"));
    auto sealed = (*zip)->read(*otherEntry, kMaxSealedPayloadBytes);
    if (!sealed) return base::fail(asInvalid(sealed.error()));
    WipeOnExit wipeSealed{*sealed};
    auto opened = decryptPayload(*sealed, password, *out.manifest.encryption, *manifestBytes);
    // Whatever kind decryptPayload returned, the caller sees a wrong password here.
    if (!opened) return base::fail(ErrInvalidBackupPassword);
    plain = std::move(*opened);
  }

  // The decoder's message may quote payload bytes, secrets among them.
  if (auto st = decodeStrict(plain, out.payload); !st) return base::fail(invalidBecause("payload is not valid JSON"));
  // The manifest's own category list and version drive the payload check, not this build's current
  // version.
  std::vector<std::string> selection;
  for (const auto& c : out.manifest.categories) selection.push_back(c.key);
  if (auto st = validatePayload(selection, out.manifest.formatVersion, out.payload); !st)
    return base::fail(asInvalid(st.error()));
  // A manifest that declares 3 desktops over a payload holding 2 is refused.
  for (const auto& c : out.manifest.categories)
    if (CountCategory(out.payload, c.key) != c.count) return base::fail(invalidBecause("category counts differ"));
  // Together with the earlier test of the flag, this also refuses a plain backup that holds
  // credentials but declares none.
  if (HasCredentials(out.payload) != out.manifest.credentialsIncluded)
    return base::fail(invalidBecause("credential flag differs"));
  return out;
}

}  // namespace tavix::configarchive
