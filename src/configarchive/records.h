// The records a configuration backup holds: the clear manifest and the
// payload of exported servers, SSH entries, commands and preferences. The
// payload carries saved secrets, so it only ever travels sealed or inside
// a backup the user chose to leave unencrypted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "model/records.h"

namespace tavix::configarchive {

inline constexpr std::string_view kFormat = "tavix-config-backup";
// Write stamps this version and validates the payload against it, while Read validates against the
// version found in the manifest.
inline constexpr int64_t kFormatVersion = 2;
inline constexpr std::string_view kAppVersion = "0.1.31";

// These keys are stored in manifests, so changing one changes the file format. CountCategory
// compares against them and counts an unknown key as 0, so a new category needs a branch there as
// well as a row in kCategories.
inline constexpr std::string_view kCategoryDesktops = "desktops";
inline constexpr std::string_view kCategorySSH = "ssh";
inline constexpr std::string_view kCategoryCommands = "commands";
inline constexpr std::string_view kCategoryPreferences = "preferences";

struct CategoryLimit {
  std::string_view key;
  int64_t maxCount;
};
// Canonical order, with the largest count a manifest may declare.
inline constexpr std::array<CategoryLimit, 4> kCategories{{
    {kCategoryDesktops, 5000},
    {kCategorySSH, 5000},
    {kCategoryCommands, 200},
    {kCategoryPreferences, 1},
}};

// Entry names and the most each may hold when read.
inline constexpr std::string_view kManifestEntry = "manifest.json";
// The manifest's encrypted flag decides which of these two names Read demands for the second
// entry.
inline constexpr std::string_view kPayloadEntry = "payload.json";
inline constexpr std::string_view kSealedPayloadEntry = "payload.enc";
inline constexpr size_t kMaxManifestBytes = 262144;
// 32 MiB of JSON text, enforced by Write on the encoded payload, by Read on a plain entry and by
// decryptPayload on the opened text.
inline constexpr size_t kMaxPayloadBytes = 33554432;
inline constexpr size_t kGcmTagBytes = 16;
// 33554432 + 16 = 33554448, so a payload of the greatest size still fits once its tag is appended.
inline constexpr size_t kMaxSealedPayloadBytes = kMaxPayloadBytes + kGcmTagBytes;
// 64 MiB for the whole ZIP, tested before it is opened.
inline constexpr size_t kMaxArchiveBytes = 67108864;

// Key derivation and sealing parameters: written, and the only ones read.
inline constexpr std::string_view kKdf = "argon2id";
// In KiB, the unit Argon2 takes: 65536 KiB is 64 MiB. Changing any of these parameters makes
// existing sealed backups unreadable, because decryptPayload demands equality.
inline constexpr uint32_t kKdfMemoryKiB = 65536;
inline constexpr uint32_t kKdfIterations = 3;
inline constexpr uint8_t kKdfParallelism = 2;
// In bytes, 256 bits, as AES-256 requires; it cannot change without changing the cipher.
inline constexpr uint32_t kKeyLength = 32;
inline constexpr size_t kSaltBytes = 16;
// Passed to OpenSSL as the GCM nonce length; decryptPayload refuses a nonce of another size.
inline constexpr size_t kNonceBytes = 12;

inline constexpr size_t kMaxPasswordBytes = 512;
inline constexpr size_t kMinPasswordChars = 8;

// One line of the manifest's summary. Read compares the count with what the payload really holds.
struct CategoryInfo {
  std::string key;
  int64_t count = 0;
};

// What a reader needs besides the password to derive the key. The defaults match none of the fixed
// parameters, so a block left unfilled is refused by decryptPayload.
struct EncryptionInfo {
  std::string kdf;
  uint32_t memoryKiB = 0;
  uint32_t iterations = 0;
  uint8_t parallelism = 0;
  uint32_t keyLength = 0;
  // Salt and nonce are base64 text and must decode to 16 and 12 bytes.
  std::string salt;
  std::string nonce;
};

// Readable without the password. For a sealed backup its encoded bytes are authenticated along
// with the payload, so editing even one character of the entry stops the payload from opening.
struct Manifest {
  std::string format;
  int64_t formatVersion = 0;
  base::Time createdAt;
  std::string appVersion;
  bool encrypted = false;
  // Must equal HasCredentials of the payload, and may be true only in an encrypted backup.
  bool credentialsIncluded = false;
  std::vector<CategoryInfo> categories;
  // Present exactly when encrypted is true; Read refuses the other combinations.
  std::optional<EncryptionInfo> encryption;
};

// HasCredentials looks at password and proxyPassword here. A new secret field must be added there
// too, or a backup holding it could be written without encryption.
struct Desktop {
  std::string sourceId;
  std::string name;
  std::string address;
  std::string tavixId;
  std::string adminPath;
  bool addressHidden = false;
  std::string username;
  std::string note;
  bool savePassword = false;
  std::string password;
  bool backgroundMetrics = false;
  bool favorite = false;
  int64_t checkIntervalSeconds = 0;
  std::string tlsOrigin;
  std::string tlsFingerprint;
  model::RoutePolicy route;
  std::string proxyPassword;
};

// Four fields count as credentials: password, privateKey, passphrase and proxyPassword. The note
// on new secrets in Desktop holds here as well.
struct SSHRecord {
  std::string sourceId;
  std::string name;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string authType;
  bool saveSecret = false;
  std::string note;
  bool favorite = false;
  std::string hostKeyFingerprint;
  std::string password;
  std::string privateKey;
  std::string passphrase;
  model::RoutePolicy route;
  std::string proxyPassword;
};

// HasCredentials does not look at commands, so their text never forces a password.
struct Command {
  std::string id;
  std::string name;
  std::string command;
  bool direct = false;
};

struct Preferences {
  int64_t autoLockMinutes = 0;
  bool startMinimized = false;
  bool closeToTray = false;
  model::RoutePolicy route;
  std::string proxyPassword;
};

// An empty list and an absent category look the same here, both counting as 0. Only preferences
// can be told apart as absent.
struct Payload {
  std::vector<Desktop> desktops;
  std::vector<SSHRecord> ssh;
  std::vector<Command> commands;
  std::optional<Preferences> preferences;
};

// True when any record carries a saved password, key or passphrase.
bool HasCredentials(const Payload& payload);

// The manifest's count for one category of this payload.
int64_t CountCategory(const Payload& payload, std::string_view key);

}  // namespace tavix::configarchive

namespace tavix::base {

// Ties JSON keys to members. The keys are part of the stored format, and strict decoding refuses
// undeclared ones, so renaming a key makes existing backups unreadable. The specialisations must
// be visible before code first encodes or decodes their types.
template <>
struct JsonSchema<configarchive::CategoryInfo> {
  using R = configarchive::CategoryInfo;
  static constexpr auto fields = std::make_tuple(field("key", &R::key), field("count", &R::count));
};

template <>
struct JsonSchema<configarchive::EncryptionInfo> {
  using R = configarchive::EncryptionInfo;
  static constexpr auto fields =
      std::make_tuple(field("kdf", &R::kdf), field("memory_kib", &R::memoryKiB), field("iterations", &R::iterations),
                      field("parallelism", &R::parallelism), field("key_length", &R::keyLength),
                      field("salt", &R::salt), field("nonce", &R::nonce));
};

// Only the encryption block is marked omitEmpty, since a plain backup has none.
template <>
struct JsonSchema<configarchive::Manifest> {
  using R = configarchive::Manifest;
  static constexpr auto fields =
      std::make_tuple(field("format", &R::format), field("format_version", &R::formatVersion),
                      field("created_at", &R::createdAt), field("app_version", &R::appVersion),
                      field("encrypted", &R::encrypted), field("credentials_included", &R::credentialsIncluded),
                      field("categories", &R::categories), omitEmpty("encryption", &R::encryption));
};

// Optional texts and secrets are marked omitEmpty, while flags, numbers and identifying fields use
// field. A member added to the struct must be listed here too, or it is not carried in the backup.
template <>
struct JsonSchema<configarchive::Desktop> {
  using R = configarchive::Desktop;
  static constexpr auto fields =
      std::make_tuple(field("source_id", &R::sourceId), field("name", &R::name), field("address", &R::address),
                      omitEmpty("tavix_id", &R::tavixId), omitEmpty("admin_path", &R::adminPath),
                      field("address_hidden", &R::addressHidden), field("username", &R::username),
                      omitEmpty("note", &R::note), field("save_password", &R::savePassword),
                      omitEmpty("password", &R::password), field("background_metrics", &R::backgroundMetrics),
                      field("favorite", &R::favorite), field("check_interval_seconds", &R::checkIntervalSeconds),
                      omitEmpty("tls_origin", &R::tlsOrigin), omitEmpty("tls_fingerprint", &R::tlsFingerprint),
                      field("route", &R::route), omitEmpty("proxy_password", &R::proxyPassword));
};

template <>
struct JsonSchema<configarchive::SSHRecord> {
  using R = configarchive::SSHRecord;
  static constexpr auto fields = std::make_tuple(
      field("source_id", &R::sourceId), field("name", &R::name), field("host", &R::host), field("port", &R::port),
      field("username", &R::username), field("auth_type", &R::authType), field("save_secret", &R::saveSecret),
      omitEmpty("note", &R::note), field("favorite", &R::favorite),
      omitEmpty("host_key_fingerprint", &R::hostKeyFingerprint), omitEmpty("password", &R::password),
      omitEmpty("private_key", &R::privateKey), omitEmpty("passphrase", &R::passphrase), field("route", &R::route),
      omitEmpty("proxy_password", &R::proxyPassword));
};

template <>
struct JsonSchema<configarchive::Command> {
  using R = configarchive::Command;
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("name", &R::name),
                                                 field("command", &R::command), field("direct", &R::direct));
};

template <>
struct JsonSchema<configarchive::Preferences> {
  using R = configarchive::Preferences;
  static constexpr auto fields =
      std::make_tuple(field("auto_lock_minutes", &R::autoLockMinutes), field("start_minimized", &R::startMinimized),
                      field("close_to_tray", &R::closeToTray), field("route", &R::route),
                      omitEmpty("proxy_password", &R::proxyPassword));
};

// All four categories are marked omitEmpty. One that is missing from the text stays at its empty
// default and counts as 0, which must match the manifest if it is listed there.
template <>
struct JsonSchema<configarchive::Payload> {
  using R = configarchive::Payload;
  static constexpr auto fields =
      std::make_tuple(omitEmpty("desktops", &R::desktops), omitEmpty("ssh", &R::ssh),
                      omitEmpty("commands", &R::commands), omitEmpty("preferences", &R::preferences));
};

}  // namespace tavix::base
