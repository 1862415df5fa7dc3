#include "security/credential_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/temp_dir.h"

namespace tavix::security {
namespace {

using tavix::testing::TempDir;

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vault = platform::CredentialVault::open(
        tmp.sub("data"), std::make_shared<platform::DataProtector>(tmp.sub("local/secret-seal.key")));
    ASSERT_TRUE(vault) << vault.error().message();
    store = std::make_unique<VaultCredentialStore>(*vault);
  }
  std::optional<std::string> get(std::string_view id) {
    auto got = store->Get(id);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::nullopt);
  }
  bool folderEmpty() const { return std::filesystem::is_empty(tmp.sub("data/credentials")); }

  TempDir tmp;
  std::unique_ptr<VaultCredentialStore> store;
};

TEST_F(Credentials, RoundTripOfANonAsciiPassword) {
  EXPECT_EQ(get(kId), std::nullopt);
  ASSERT_TRUE(store->Set(kId, "admin", "пароль-密码-🔑"));
  EXPECT_EQ(get(kId), "пароль-密码-🔑");
  ASSERT_TRUE(store->Set(kId, "admin", "second"));
  EXPECT_EQ(get(kId), "second");
}

TEST_F(Credentials, EmptyPasswordDeletes) {
  ASSERT_TRUE(store->Set(kId, "admin", ""));  // nothing to delete yet
  ASSERT_TRUE(store->Set(kId, "admin", "pw"));
  ASSERT_TRUE(store->Set(kId, "admin", ""));
  EXPECT_EQ(get(kId), std::nullopt);
  EXPECT_TRUE(folderEmpty());
}

TEST_F(Credentials, PasswordLimit) {
  ASSERT_TRUE(store->Set(kId, "admin", "old"));
  auto tooLong = store->Set(kId, "admin", std::string(2561, 'p'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "saved password exceeds 2560 bytes");
  EXPECT_EQ(get(kId), "old");
  ASSERT_TRUE(store->Set(kId, "admin", std::string(2560, 'p')));
  EXPECT_EQ(get(kId), std::string(2560, 'p'));
}

TEST_F(Credentials, PaddedIdAddressesTheSameEntry) {
  ASSERT_TRUE(store->Set(" " + std::string(kId) + "\u3000", "admin", "pw"));
  EXPECT_EQ(get(kId), "pw");
  EXPECT_EQ(get("  " + std::string(kId)), "pw");
  ASSERT_TRUE(store->Delete(std::string(kId) + " "));
  ASSERT_TRUE(store->Delete(kId));
  EXPECT_EQ(get(kId), std::nullopt);
}

TEST_F(Credentials, IdsThatAreNotServerIdsNeverReachTheDisk) {
  auto blank = store->Set("  ", "admin", "pw");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "server ID is required");
  for (const std::string& id :
       std::vector<std::string>{"../../escape", "0123456789ABCDEF0123456789ABCDEF", "abc", std::string(kId) + "0"}) {
    SCOPED_TRACE(id);
    auto st = store->Set(id, "admin", "pw");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "encode credential target: invalid server ID");
    EXPECT_EQ(get(id), std::nullopt);
    EXPECT_TRUE(store->Delete(id));
  }
  EXPECT_EQ(get(""), std::nullopt);
  EXPECT_TRUE(store->Delete(""));
  EXPECT_TRUE(folderEmpty());
}

TEST_F(Credentials, UserNameWithNulIsRefused) {
  auto st = store->Set(kId, std::string("ad\0min", 6), "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "encode credential username: invalid argument");
}

TEST_F(Credentials, UnreadableCredentialIsAnErrorWithoutTheSecret) {
  ASSERT_TRUE(store->Set(kId, "admin", "hunter2-secret"));
  std::filesystem::remove(tmp.sub("local/secret-seal.key"));
  auto got = store->Get(kId);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read saved credential: ")) << got.error().message();
  EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tavix::security
