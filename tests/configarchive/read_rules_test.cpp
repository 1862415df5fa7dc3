// What Read refuses, and with which error value: damaged or crafted
// layouts, manifests, sizes, tampering with sealed archives and passwords.
#include <functional>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "base/base64.h"
#include "base/json.h"
#include "configarchive/cipher.h"
#include "configarchive/validate.h"
#include "configarchive/zip_reader.h"

namespace tavix::configarchive::testing {
namespace {

using base::OrderedJson;

const std::string kCommandsPayload = R"({"commands":[{"id":"c","name":"n","command":"true","direct":false}]})";

OrderedJson plainManifest() {
  return OrderedJson::parse(R"({"format":"tavix-config-backup","format_version":2,
    "created_at":"2026-01-01T00:00:00Z","app_version":"0.1.31","encrypted":false,
    "credentials_included":false,"categories":[{"key":"commands","count":1}]})");
}

std::string plainArchive(const std::function<void(OrderedJson&)>& edit, const std::string& payload = kCommandsPayload) {
  OrderedJson m = plainManifest();
  if (edit) edit(m);
  return zipOf({{"manifest.json", m.dump()}, {"payload.json", payload}});
}

// The entries of an archive we wrote, as stored.
std::pair<std::string, std::string> entriesOf(const std::string& zip) {
  auto reader = ZipReader::open(zip);
  EXPECT_TRUE(reader.has_value());
  auto manifest = (*reader)->read((*reader)->entries()[0], kMaxManifestBytes);
  auto payload = (*reader)->read((*reader)->entries()[1], kMaxSealedPayloadBytes);
  return {*manifest, *payload};
}

struct ReadCase {
  const char* name;
  std::function<std::string()> archive;
  std::string password;
  const base::ErrorKind* want;  // nullptr: success
};

void runCases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Read(c.archive(), c.password);
    if (c.want == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is(*c.want)) << read.error().message();
  }
}

TEST(BackupRead, StructureAndManifest) {
  const std::string manifest = plainManifest().dump();
  runCases({
      {"valid", [] { return plainArchive(nullptr); }, "", nullptr},
      {"empty", [] { return std::string(); }, "", &ErrInvalidBackup},
      {"not a zip", [] { return std::string("PK\x03\x04 not really"); }, "", &ErrInvalidBackup},
      {"third entry",
       [&] {
         return zipOf({{"manifest.json", manifest}, {"payload.json", kCommandsPayload}, {"x", "y"}});
       },
       "", &ErrInvalidBackup},
      {"directory entry",
       [&] {
         return zipOf({{"manifest.json", manifest}, {"payload.json/", ""}});
       },
       "", &ErrInvalidBackup},
      {"manifest twice",
       [&] {
         return zipOf({{"manifest.json", manifest}, {"manifest.json", manifest}});
       },
       "", &ErrInvalidBackup},
      {"both payloads",
       [&] {
         return zipOf({{"manifest.json", manifest}, {"payload.json", kCommandsPayload}, {"payload.enc", "x"}});
       },
       "", &ErrInvalidBackup},
      {"no manifest",
       [&] {
         return zipOf({{"manifest.jsn", manifest}, {"payload.json", kCommandsPayload}});
       },
       "", &ErrInvalidBackup},
      {"entries in other order",
       [&] {
         return zipOf({{"payload.json", kCommandsPayload}, {"manifest.json", manifest}});
       },
       "", nullptr},
      {"sealed entry in plain backup",
       [&] {
         return zipOf({{"manifest.json", manifest}, {"payload.enc", kCommandsPayload}});
       },
       "", &ErrInvalidBackup},
      {"manifest at its limit",
       [&] {
         return zipOf({{"manifest.json", manifest + std::string(kMaxManifestBytes - manifest.size(), ' ')},
                       {"payload.json", kCommandsPayload}});
       },
       "", nullptr},
      {"manifest one byte over",
       [&] {
         return zipOf({{"manifest.json", manifest + std::string(kMaxManifestBytes + 1 - manifest.size(), ' ')},
                       {"payload.json", kCommandsPayload}});
       },
       "", &ErrInvalidBackup},
      {"second JSON value",
       [&] {
         return zipOf({{"manifest.json", manifest + " {}"}, {"payload.json", kCommandsPayload}});
       },
       "", &ErrInvalidBackup},
      {"version 3", [] { return plainArchive([](OrderedJson& m) { m["format_version"] = 3; }); }, "",
       &ErrUnsupportedBackupVersion},
      {"version 0", [] { return plainArchive([](OrderedJson& m) { m["format_version"] = 0; }); }, "",
       &ErrInvalidBackup},
      {"version 1", [] { return plainArchive([](OrderedJson& m) { m["format_version"] = 1; }); }, "", nullptr},
      {"unknown key", [] { return plainArchive([](OrderedJson& m) { m["extra"] = true; }); }, "", &ErrInvalidBackup},
      {"other format", [] { return plainArchive([](OrderedJson& m) { m["format"] = "Tavix-config-backup"; }); }, "",
       &ErrInvalidBackup},
      {"zero time", [] { return plainArchive([](OrderedJson& m) { m["created_at"] = "0001-01-01T00:00:00Z"; }); }, "",
       &ErrInvalidBackup},
      {"count differs", [] { return plainArchive([](OrderedJson& m) { m["categories"][0]["count"] = 2; }); }, "",
       &ErrInvalidBackup},
      {"ssh before desktops",
       [] {
         return plainArchive([](OrderedJson& m) {
           m["categories"] = OrderedJson::parse(
               R"([{"key":"ssh","count":0},{"key":"desktops","count":0},{"key":"commands","count":1}])");
         });
       },
       "", &ErrInvalidBackup},
      {"category twice",
       [] {
         return plainArchive([](OrderedJson& m) {
           m["categories"] = OrderedJson::parse(R"([{"key":"commands","count":1},{"key":"commands","count":1}])");
         });
       },
       "", &ErrInvalidBackup},
      {"count above largest",
       [] {
         return plainArchive([](OrderedJson& m) {
           m["categories"] = OrderedJson::parse(R"([{"key":"commands","count":1},{"key":"preferences","count":2}])");
         });
       },
       "", &ErrInvalidBackup},
      {"payload outside selection",
       [] {
         return plainArchive(
             [](OrderedJson& m) { m["categories"] = OrderedJson::parse(R"([{"key":"ssh","count":0}])"); });
       },
       "", &ErrInvalidBackup},
      {"plain with credentials flag",
       [] { return plainArchive([](OrderedJson& m) { m["credentials_included"] = true; }); }, "", &ErrInvalidBackup},
      {"plain with encryption block",
       [] { return plainArchive([](OrderedJson& m) { m["encryption"] = OrderedJson::object(); }); }, "",
       &ErrInvalidBackup},
      {"payload with unknown key",
       [] {
         return plainArchive(nullptr, R"({"commands":[{"id":"c","name":"n","command":"true","direct":false,"x":1}]})");
       },
       "", &ErrInvalidBackup},
      {"payload trailing space", [] { return plainArchive(nullptr, kCommandsPayload + " \n"); }, "", nullptr},
      {"integer out of range",
       [] { return plainArchive([](OrderedJson& m) { m["format_version"] = 18446744073709551615ull; }); }, "",
       &ErrInvalidBackup},
  });
}

TEST(BackupRead, ArchiveSizeLimit) {
  // Sizes beyond the limit are refused before anything is parsed; one at
  // the limit goes on to the (here failing) ZIP parse.
  runCases({
      {"at the limit", [] { return std::string(kMaxArchiveBytes, 'x'); }, "", &ErrInvalidBackup},
      {"one byte over", [] { return std::string(kMaxArchiveBytes + 1, 'x'); }, "", &ErrBackupTooLarge},
  });
}

TEST(BackupRead, VersionOneReadsEveryRouteAsDirect) {
  OrderedJson payload = OrderedJson::parse(R"({"desktops":[{"source_id":"a","name":"n","address":"10.0.0.1",
    "address_hidden":false,"username":"u","save_password":false,"background_metrics":false,"favorite":false,
    "check_interval_seconds":0,"route":{"mode":"bogus","proxy":{"scheme":"http","host":"p","port":8080,
    "save_password":true}}}]})");
  OrderedJson m = plainManifest();
  m["categories"] = OrderedJson::parse(R"([{"key":"desktops","count":1}])");
  const auto archive = [&] { return zipOf({{"manifest.json", m.dump()}, {"payload.json", payload.dump()}}); };
  EXPECT_TRUE(Read(archive(), "").error().is(ErrInvalidBackup));
  m["format_version"] = 1;
  auto read = Read(archive(), "");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(archiveRoute(1, read->payload.desktops[0].route).mode, "direct");
}

TEST(BackupRead, VersionOneProxyPasswordInSealedBackupIsRefused) {
  // Sealed by hand with the same cipher, so only the route rule can refuse it.
  Payload payload;
  Desktop d = fullPayload().desktops[1];
  d.route = proxyRoute(true);
  d.proxyPassword = "pp";
  payload.desktops.push_back(d);
  const std::string written = writeArchive({"desktops"}, "password-1", payload);
  ASSERT_TRUE(Read(written, "password-1").has_value());
  auto [manifestBytes, sealed] = entriesOf(written);
  OrderedJson m = OrderedJson::parse(manifestBytes);
  m["format_version"] = 1;
  const std::string newManifest = m.dump();
  auto salt = base::base64RawStdDecode(m["encryption"]["salt"].get<std::string>());
  auto nonce = base::base64RawStdDecode(m["encryption"]["nonce"].get<std::string>());
  auto resealed = encryptPayload(base::toJsonText(payload), "password-1", *salt, *nonce, newManifest);
  ASSERT_TRUE(resealed.has_value());
  auto read = Read(zipOf({{"manifest.json", newManifest}, {"payload.enc", *resealed}}), "password-1");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is(ErrInvalidBackup)) << read.error().message();
}

TEST(BackupRead, TamperingAndPasswords) {
  const std::string written = writeArchive(kAllCategories, "password-1", fullPayload());
  const auto [manifestBytes, sealed] = entriesOf(written);
  auto withManifest = [sealed = sealed](const std::string& manifest) {
    return zipOf({{"manifest.json", manifest}, {"payload.enc", sealed}});
  };
  auto edited = [&](const std::function<void(OrderedJson&)>& edit) {
    OrderedJson m = OrderedJson::parse(manifestBytes);
    edit(m);
    return withManifest(m.dump());
  };
  runCases({
      {"untouched", [&] { return withManifest(manifestBytes); }, "password-1", nullptr},
      {"white space added", [&] { return withManifest(" " + manifestBytes); }, "password-1", &ErrInvalidBackupPassword},
      {"other creation time", [&] { return edited([](OrderedJson& m) { m["created_at"] = "2030-01-01T00:00:00Z"; }); },
       "password-1", &ErrInvalidBackupPassword},
      {"memory 65535", [&] { return edited([](OrderedJson& m) { m["encryption"]["memory_kib"] = 65535; }); },
       "password-1", &ErrInvalidBackupPassword},
      {"kdf in capitals", [&] { return edited([](OrderedJson& m) { m["encryption"]["kdf"] = "Argon2id"; }); },
       "password-1", &ErrInvalidBackupPassword},
      {"short salt", [&] { return edited([](OrderedJson& m) { m["encryption"]["salt"] = "AAAA"; }); }, "password-1",
       &ErrInvalidBackupPassword},
      {"sealed byte flipped",
       [&] {
         std::string s = sealed;
         s[5] ^= 1;
         return zipOf({{"manifest.json", manifestBytes}, {"payload.enc", s}});
       },
       "password-1", &ErrInvalidBackupPassword},
      {"sealed tag cut",
       [&] {
         return zipOf({{"manifest.json", manifestBytes}, {"payload.enc", sealed.substr(0, 10)}});
       },
       "password-1", &ErrInvalidBackupPassword},
      {"wrong password", [&] { return written; }, "password-2", &ErrInvalidBackupPassword},
      {"seven characters", [&] { return written; }, "passwor", &ErrInvalidBackupPassword},
      {"513 bytes", [&] { return written; }, std::string(513, 'p'), &ErrInvalidBackupPassword},
      {"no password", [&] { return written; }, "", &ErrBackupPasswordRequired},
      {"plain entry in sealed backup",
       [&] {
         return zipOf({{"manifest.json", manifestBytes}, {"payload.json", sealed}});
       },
       "password-1", &ErrInvalidBackup},
      {"sealed without block", [&] { return edited([](OrderedJson& m) { m.erase("encryption"); }); }, "password-1",
       &ErrInvalidBackup},
  });
}

TEST(BackupRead, ChecksumMismatch) {
  std::string zip = plainArchive(nullptr);
  const size_t central = centralRecords(zip)[1];
  const uint32_t crc = get32(zip, central + 16) ^ 0x1u;
  put32At(zip, central + 16, crc);
  const size_t local = get32(zip, central + 42);
  put32At(zip, local + 30 + 12 + get32(zip, central + 20) + 4, crc);
  auto read = Read(zip, "");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is(ErrInvalidBackup));
}

TEST(BackupRead, EntriesThatLieAboutTheirSize) {
  // A manifest far over its limit that declares a few bytes, and a payload
  // of 40 MiB of blanks (a few KiB deflated) that declares 100 bytes: the
  // reader's own count must stop both.
  const std::string bigManifest = plainManifest().dump() + std::string(300000, ' ');
  std::string lyingManifest = zipOf({{"manifest.json", bigManifest}, {"payload.json", kCommandsPayload}});
  declareSize(lyingManifest, 0, 100);
  std::string bomb = zipOf(
      {{"manifest.json", plainManifest().dump()}, {"payload.json", kCommandsPayload + std::string(40u << 20, ' ')}});
  ASSERT_LT(bomb.size(), 1u << 20);
  declareSize(bomb, 1, 100);

  for (auto* zip : {&lyingManifest, &bomb}) {
    auto reader = ZipReader::open(*zip);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const auto& entries = (*reader)->entries();
    const size_t which = zip == &bomb ? 1 : 0;
    EXPECT_EQ(entries[which].declaredSize, 100u);
    auto content = (*reader)->read(entries[which], which == 1 ? kMaxPayloadBytes : kMaxManifestBytes);
    ASSERT_FALSE(content.has_value());
    auto read = Read(*zip, "");
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is(ErrInvalidBackup)) << read.error().message();
  }
}

TEST(BackupRead, DeclaredSizeOverLimitIsRefusedBeforeReading) {
  std::string zip = plainArchive(nullptr);
  declareSize(zip, 1, kMaxPayloadBytes + 1);
  auto reader = ZipReader::open(zip);
  ASSERT_TRUE(reader.has_value());
  auto content = (*reader)->read((*reader)->entries()[1], kMaxPayloadBytes);
  ASSERT_FALSE(content.has_value());
  EXPECT_TRUE(content.error().is(ErrZipEntryTooLarge));
  EXPECT_TRUE(Read(zip, "").error().is(ErrInvalidBackup));
}

}  // namespace
}  // namespace tavix::configarchive::testing
