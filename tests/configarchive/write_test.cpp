// Writing and reading back: what the manifest says, what the payload keeps,
// and which selections and passwords Write refuses.
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "base/json.h"

namespace tavix::configarchive::testing {
namespace {

// Sends payloads through Write and Read and compares the manifest and records that come back with
// what went in. The round-trip tests go through writeArchive, while the refusal tests call Write
// directly with their own random source, clock and output string, so that they can look at the
// error. Most tests start from fullPayload, a valid set of records that the refusal tests then
// spoil or select wrongly. When several rules are broken at once the order of the checks decides
// which error appears, so those tests keep the other inputs valid.
TEST(BackupWrite, EncryptedRoundTripKeepsEveryRecord) {
  const Payload payload = fullPayload();
  const std::string zip = writeArchive({"preferences", "commands", "ssh", "desktops"}, kChinesePassword, payload);
  auto read = Read(zip, kChinesePassword);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const Manifest& m = read->manifest;
  EXPECT_EQ(m.format, "tavix-config-backup");
  EXPECT_EQ(m.formatVersion, 2);
  EXPECT_EQ(m.createdAt.rfc3339(), "2026-01-01T00:00:00.123456789Z");
  EXPECT_EQ(m.appVersion, "0.1.31");
  EXPECT_TRUE(m.encrypted);
  EXPECT_TRUE(m.credentialsIncluded);
  ASSERT_TRUE(m.encryption.has_value());
  EXPECT_EQ(m.encryption->salt.size(), 22u);
  EXPECT_EQ(m.encryption->nonce.size(), 16u);
  ASSERT_EQ(m.categories.size(), 4u);
  // The selection above runs from preferences to desktops, yet the manifest must list desktops
  // first: its order is fixed and does not follow the caller's.
  const std::vector<std::pair<std::string, int64_t>> want{
      {"desktops", 2}, {"ssh", 2}, {"commands", 1}, {"preferences", 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.categories[i].key, want[i].first);
    EXPECT_EQ(m.categories[i].count, want[i].second);
  }
  // Comparing the JSON text covers each field the serializer writes, so a record that lost or
  // changed one of them fails here.
  EXPECT_EQ(base::toJsonText(read->payload), base::toJsonText(payload));
}

// Payload and password are the same both times, so a salt or nonce derived from either of them
// would come out equal and fail.
TEST(BackupWrite, EachArchiveHasItsOwnSaltAndNonce) {
  const Payload payload = fullPayload();
  auto a = Read(writeArchive(kAllCategories, "password-1", payload), "password-1");
  auto b = Read(writeArchive(kAllCategories, "password-1", payload), "password-1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->manifest.encryption->salt, b->manifest.encryption->salt);
  EXPECT_NE(a->manifest.encryption->nonce, b->manifest.encryption->nonce);
}

// Encryption and credentials are separate facts in the manifest. A payload without secrets may be
// written open or sealed, and credentialsIncluded stays false both ways.
TEST(BackupWrite, CommandsAndPreferencesWithoutCredentials) {
  Payload payload;
  payload.commands.push_back({"c", "list", "ls -la", false});
  Preferences prefs;
  prefs.autoLockMinutes = 5;
  prefs.route.mode = "";  // an empty mode reads as direct
  payload.preferences = prefs;

  const std::string plain = writeArchive({"commands", "preferences"}, "", payload);
  // An open archive reads whatever password is given; the password is not an error and is not
  // needed.
  auto read = Read(plain, "any password at all");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_FALSE(read->manifest.encrypted);
  EXPECT_FALSE(read->manifest.credentialsIncluded);
  EXPECT_FALSE(read->manifest.encryption.has_value());
  // A zip keeps its entry names as plain text even where the contents are compressed or encrypted,
  // so searching the raw bytes is enough to tell payload.json from payload.enc.
  EXPECT_NE(plain.find("payload.json"), std::string::npos);

  const std::string sealed = writeArchive({"commands", "preferences"}, "12345678", payload);
  EXPECT_NE(sealed.find("payload.enc"), std::string::npos);
  auto withoutPassword = Read(sealed, "");
  ASSERT_FALSE(withoutPassword.has_value());
  // A missing password has its own error kind, which lets a caller tell it from a damaged file.
  EXPECT_TRUE(withoutPassword.error().is(ErrBackupPasswordRequired));
  auto read2 = Read(sealed, "12345678");
  ASSERT_TRUE(read2.has_value());
  EXPECT_TRUE(read2->manifest.encrypted);
  EXPECT_FALSE(read2->manifest.credentialsIncluded);
}

// A selected category without records is still listed, with count 0. Here commands holds one
// record, ssh is an empty list and preferences is unset.
TEST(BackupWrite, EmptySelectedCategoriesCountZero) {
  Payload payload;
  payload.commands.push_back({"c", "n", "true", false});
  const std::string zip = writeArchive({"ssh", "commands", "preferences"}, "", payload);
  auto read = Read(zip, "");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->manifest.categories.size(), 3u);
  EXPECT_EQ(read->manifest.categories[0].key, "ssh");
  EXPECT_EQ(read->manifest.categories[0].count, 0);
  EXPECT_EQ(read->manifest.categories[2].key, "preferences");
  EXPECT_EQ(read->manifest.categories[2].count, 0);
  // The payload leaves out the keys of empty categories altogether, so only the manifest tells
  // that ssh and preferences were selected.
  EXPECT_EQ(base::toJsonText(read->payload), R"({"commands":[{"id":"c","name":"n","command":"true","direct":false}]})");
}

// One row of PasswordRules. The text decides whether Write must succeed; the kind is an extra
// check for refusals that have one. With credentials set, the desktop carries a saved password.
struct PasswordCase {
  const char* name;
  std::string password;
  bool credentials;
  const base::ErrorKind* kind;  // nullptr: a plain error with this text
  const char* text;             // nullptr: success
};

TEST(BackupWrite, PasswordRules) {
  // A password is required only when the payload holds a secret, but one that is given must meet
  // the length rules either way: seven characters are refused even without secrets. The upper
  // limit is 512 bytes, so 512 passes and 513 fails.
  const std::vector<PasswordCase> cases{
      {"required", "", true, &ErrBackupPasswordRequired, "backup password is required"},
      {"seven chars", "1234567", true, nullptr, "backup password must contain at least 8 characters"},
      {"seven chars without secrets", "abcdefg", false, nullptr, "backup password must contain at least 8 characters"},
      {"eight Chinese characters", kChinesePassword, true, nullptr, nullptr},
      {"513 bytes", std::string(513, 'x'), true, nullptr, "backup password is too long"},
      {"512 bytes", std::string(512, 'x'), true, nullptr, nullptr},
      {"empty without secrets", "", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload payload;
    // This desktop must hold no secret of its own, or the row with an empty password and no
    // credentials would be refused.
    Desktop d = fullPayload().desktops[1];
    if (c.credentials) {
      // The flag and the password go together: a password on a record that says it is not saved
      // breaks a record rule instead.
      d.savePassword = true;
      d.password = "pw";
    }
    payload.desktops.push_back(d);
    base::SystemRandom random;
    FixedClock clock;
    std::string out;
    auto m = Write(out, {"desktops"}, c.password, payload, random, clock);
    if (c.text == nullptr) {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      // A row that succeeds has no error to look at, so the checks below are for refusals only.
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.text);
    if (c.kind) {
      EXPECT_TRUE(m.error().is(*c.kind));
    }
  }
}

TEST(BackupWrite, SelectionRules) {
  const Payload payload = fullPayload();
  // The last two rows use valid keys. They are refused because the payload has records, such as
  // the desktops, outside the selection; the same three keys pass in
  // EmptySelectedCategoriesCountZero, where there are no desktops. Records are never dropped
  // silently.
  const std::vector<std::vector<std::string>> refused{
      {}, {"desktops", "desktops"}, {"servers"}, {"ssh"}, {"ssh", "commands", "preferences"}};
  for (const auto& sel : refused) {
    base::SystemRandom random;
    FixedClock clock;
    std::string out;
    // The password meets the length rules, so the password check cannot be what refuses these.
    auto m = Write(out, sel, "password-1", payload, random, clock);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(ErrInvalidBackupSelection)) << m.error().message();
  }
}

// Each row edits a fresh valid payload and says whether Write still takes it. A refused row must
// fail as ErrInvalidBackup, whichever record is at fault.
TEST(BackupWrite, RecordRulesRefuseBadPayloads) {
  struct Case {
    const char* name;
    std::function<void(Payload&)> edit;
    bool ok;
  };
  // The interval rows show that 0 is allowed beside the normal range: 0 and 10 pass, 5 and 3601 do
  // not. A row should break a single rule, because the error kind is the same for all of them and
  // would not show that another rule had refused the payload.
  const std::vector<Case> cases{
      {"interval 5", [](Payload& p) { p.desktops[1].checkIntervalSeconds = 5; }, false},
      {"interval 10", [](Payload& p) { p.desktops[1].checkIntervalSeconds = 10; }, true},
      {"interval 0", [](Payload& p) { p.desktops[1].checkIntervalSeconds = 0; }, true},
      {"interval 3601", [](Payload& p) { p.desktops[1].checkIntervalSeconds = 3601; }, false},
      {"name 65 chars", [](Payload& p) { p.desktops[0].name = std::string(65, 'n'); }, false},
      {"name 64 Chinese chars",
       [](Payload& p) {
         // Names are measured in characters, not bytes: 64 of these take 192 bytes in UTF-8 and
         // pass, while 65 ASCII letters fail.
         p.desktops[0].name = [] {
           std::string s;
           for (int i = 0; i < 64; ++i) s += "名";
           return s;
         }();
       },
       true},
      {"address and Tavix ID", [](Payload& p) { p.desktops[1].address = "10.0.0.1"; }, false},
      {"neither address nor ID", [](Payload& p) { p.desktops[1].tavixId = " "; }, false},
      {"bad Tavix ID", [](Payload& p) { p.desktops[1].tavixId = "-x"; }, false},
      {"Tavix ID with pin",
       [](Payload& p) {
         // Origin and fingerprint are both filled in, so the row is not refused for half a pin; a
         // desktop reached by Tavix ID may not have one at all.
         p.desktops[1].tlsOrigin = "https://a.test";
         p.desktops[1].tlsFingerprint = std::string(64, 'B');
       },
       false},
      {"origin without fingerprint", [](Payload& p) { p.desktops[0].tlsFingerprint = ""; }, false},
      {"pin on plain http", [](Payload& p) { p.desktops[0].address = "http://panel.example.test:8443"; }, false},
      {"password not saved", [](Payload& p) { p.desktops[0].savePassword = false; }, false},
      {"proxy password without saving", [](Payload& p) { p.desktops[0].route.proxy.savePassword = false; }, false},
      {"saving proxy without password", [](Payload& p) { p.desktops[0].proxyPassword = ""; }, false},
      {"desktop bastion",
       [](Payload& p) {
         // The entry named here exists in the payload, so the refusal is about a desktop using a
         // bastion and not about an unknown one.
         p.desktops[1].route.mode = "bastion";
         p.desktops[1].route.bastionEntryId = "jump";
       },
       false},
      {"admin path with query", [](Payload& p) { p.desktops[1].adminPath = "/a?b"; }, false},
      {"ssh host with space", [](Payload& p) { p.ssh[0].host = "a b"; }, false},
      {"ssh port 0", [](Payload& p) { p.ssh[0].port = 0; }, false},
      {"ssh auth type", [](Payload& p) { p.ssh[0].authType = "key"; }, false},
      {"ssh secret unsaved", [](Payload& p) { p.ssh[0].saveSecret = false; }, false},
      {"ssh duplicate source id",
       [](Payload& p) {
         p.ssh[1].sourceId = "jump";
         // Without this the renamed entry could also be refused for its bastion route; going
         // direct leaves the duplicate ID as the only fault.
         p.ssh[1].route.mode = "direct";
         p.ssh[1].route.bastionEntryId = "";
       },
       false},
      {"ssh own bastion", [](Payload& p) { p.ssh[1].route.bastionEntryId = "inner"; }, false},
      {"ssh unknown bastion", [](Payload& p) { p.ssh[1].route.bastionEntryId = "nobody"; }, false},
      {"ssh bastion behind proxy", [](Payload& p) { p.ssh[0].route = proxyRoute(false); }, false},
      {"command too long", [](Payload& p) { p.commands[0].command = std::string(4097, 'x'); }, false},
      {"command blank name", [](Payload& p) { p.commands[0].name = "\u3000"; }, false},
      {"auto lock 0", [](Payload& p) { p.preferences->autoLockMinutes = 0; }, false},
      {"launcher bastion",
       [](Payload& p) {
         p.preferences->route.mode = "bastion";
         // The proxy settings and password are cleared so that leftovers from the old route cannot
         // cause the refusal.
         p.preferences->route.proxy = {};
         p.preferences->route.bastionEntryId = "jump";
         p.preferences->proxyPassword = "";
       },
       false},
      {"route mode in capitals", [](Payload& p) { p.ssh[1].route.mode = " Bastion "; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits change the payload in place, so each row needs its own copy.
    Payload payload = fullPayload();
    c.edit(payload);
    base::SystemRandom random;
    FixedClock clock;
    std::string out;
    auto m = Write(out, kAllCategories, "", payload, random, clock);
    // Without a password a valid payload with secrets stops at the password
    // check, which runs before the record rules.
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(ErrBackupPasswordRequired));
    out.clear();
    auto sealed = Write(out, kAllCategories, "password-1", payload, random, clock);
    EXPECT_EQ(sealed.has_value(), c.ok) << (sealed ? "" : sealed.error().message());
    // EXPECT_EQ does not stop the test, so a bad payload that was wrongly accepted gets here too,
    // and it has no error to read.
    if (!c.ok && !sealed) {
      EXPECT_TRUE(sealed.error().is(ErrInvalidBackup)) << sealed.error().message();
    }
  }
}

}  // namespace
}  // namespace tavix::configarchive::testing
