/*
 * Tests the store that keeps each credential as a sealed file of its own under data/credentials,
 * named after the record ID in its target. The fixture opens a vault with a separate seal key
 * file, and the tests reach around the vault to rename, overwrite or replace those files. They
 * check that reading notices such changes, that a refused call leaves stored data alone, and that
 * opens() agrees with read() throughout.
 */
#include "platform/credential_vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";

class Vault : public ::testing::Test {
 protected:
  // The key lies outside the data folder, so a test can change the key and the credentials
  // independently.
  void SetUp() override {
    auto v = CredentialVault::open(tmp.sub("data"), std::make_shared<DataProtector>(tmp.sub("seal.key")));
    ASSERT_TRUE(v) << v.error().message();
    vault = *v;
  }
  std::string target(std::string_view id) const { return std::string(kCredentialTargetPrefix) + std::string(id); }
  // Mirrors the vault's own file naming, which lets tests touch a file directly. It has to follow
  // if that layout changes.
  std::string fileOf(std::string_view id) const { return tmp.sub("data/credentials/") + std::string(id) + ".bin"; }

  // Declared before the vault, so it is destroyed after it.
  TempDir tmp;
  std::shared_ptr<CredentialVault> vault;
};

TEST_F(Vault, WriteReadRemove) {
  EXPECT_EQ(testing::modeOf(tmp.sub("data/credentials")), 0700u);
  ASSERT_TRUE(vault->write({target(kIdA), "admin", "密码 p@ss"}));
  EXPECT_EQ(testing::modeOf(fileOf(kIdA)), 0600u);
  // The user name is sealed along with the password and must not be readable in the file.
  EXPECT_EQ(testing::readAll(fileOf(kIdA)).find("admin"), std::string::npos);

  auto got = vault->read(target(kIdA));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->target, target(kIdA));
  EXPECT_EQ((*got)->userName, "admin");
  EXPECT_EQ((*got)->blob, "密码 p@ss");

  ASSERT_TRUE(vault->remove(target(kIdA)));
  // Removing a credential that is already gone succeeds. Reading it then is no error either: the
  // result is good but holds no credential.
  ASSERT_TRUE(vault->remove(target(kIdA)));
  auto gone = vault->read(target(kIdA));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(Vault, BlobLimitIs2560Bytes) {
  ASSERT_TRUE(vault->write({target(kIdA), "u", "old"}));
  // One byte over the limit is refused before the stored value is touched, so "old" is still
  // there. Exactly the limit is accepted.
  EXPECT_FALSE(vault->write({target(kIdA), "u", std::string(kMaxCredentialBlobBytes + 1, 'x')}));
  EXPECT_EQ((*vault->read(target(kIdA)))->blob, "old");
  ASSERT_TRUE(vault->write({target(kIdA), "u", std::string(kMaxCredentialBlobBytes, 'x')}));
  EXPECT_EQ((*vault->read(target(kIdA)))->blob.size(), kMaxCredentialBlobBytes);
}

TEST_F(Vault, OnlyTargetsOfRecordIdsHaveFiles) {
  for (const std::string& bad : std::vector<std::string>{
           std::string("TavixRemoteLogin/"), std::string("TavixRemoteLogin/../x"),
           target("0123456789ABCDEF0123456789ABCDEF"), std::string(kIdA), std::string("Other/") + std::string(kIdA)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vault->write({bad, "u", "p"}));
    // A malformed target is an error, unlike a well-formed one without a file, which reads as
    // empty.
    EXPECT_FALSE(vault->read(bad));
    EXPECT_FALSE(vault->remove(bad));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.sub("data/credentials")));
}

TEST_F(Vault, AFileRenamedToAnotherTargetDoesNotOpen) {
  ASSERT_TRUE(vault->write({target(kIdA), "u", "secret-a"}));
  // The sealed content is tied to its target, so moving A's file into B's place must not hand A's
  // secret to B.
  std::filesystem::rename(fileOf(kIdA), fileOf(kIdB));
  auto got = vault->read(target(kIdB));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kErrSealedDataRejected));
  EXPECT_EQ(got.error().message().find("secret-a"), std::string::npos);
}

// opens() answers what read() finds, also after the sealed file or the seal
// key changed behind the vault's back (in place with the time kept, renamed
// over, removed), though it opens a file only when it changed.
TEST_F(Vault, OpensFollowsEveryChangeOfTheFileOrKey) {
  // Makes a change and then puts the old access and modification times back. With the size kept
  // too, a cache that compares only size and modification time would miss the change.
  auto keepTimes = [](const std::string& path, const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    change();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto agrees = [&](bool expected) {
    const auto read = vault->read(target(kIdA));
    EXPECT_EQ(read && *read, expected);
    EXPECT_EQ(vault->opens(target(kIdA)), expected);
    // The repeated call may be answered from memory, so it checks that a remembered answer is the
    // right one.
    EXPECT_EQ(vault->opens(target(kIdA)), expected) << "a second look gives the same answer";
    // The list form answers in the order of its targets, and a malformed target gives false
    // without spoiling the others.
    EXPECT_EQ(vault->opens({target(kIdA), target(kIdB), std::string("not a target")}),
              (std::vector<bool>{expected, false, false}));
  };

  agrees(false);
  ASSERT_TRUE(vault->write({target(kIdA), "u", "secret"}));
  agrees(true);
  const std::string sealed = testing::readAll(fileOf(kIdA));
  keepTimes(fileOf(kIdA), [&] { testing::writeAll(fileOf(kIdA), std::string(sealed.size(), 'x')); });
  agrees(false);
  testing::writeAll(fileOf(kIdA) + ".new", sealed);
  // Renaming puts a different file at the same path, the other way a sealed file can change.
  std::filesystem::rename(fileOf(kIdA) + ".new", fileOf(kIdA));
  agrees(true);

  // Another seal key, with the size and time of the old one.
  const std::string key = testing::readAll(tmp.sub("seal.key"));
  keepTimes(tmp.sub("seal.key"), [&] { testing::writeAll(tmp.sub("seal.key"), std::string(key.size(), 'k')); });
  agrees(false);
  keepTimes(tmp.sub("seal.key"), [&] { testing::writeAll(tmp.sub("seal.key"), key); });
  agrees(true);

  ASSERT_TRUE(vault->remove(target(kIdA)));
  agrees(false);
}

}  // namespace
}  // namespace tavix::platform
