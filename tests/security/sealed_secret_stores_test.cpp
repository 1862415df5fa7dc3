#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/temp_dir.h"
#include "security/proxy_secret_store.h"
#include "security/ssh_secret_store.h"

namespace tavix::security {
namespace {

namespace fs = std::filesystem;
using tavix::testing::entries;
using tavix::testing::modeOf;
using tavix::testing::readAll;
using tavix::testing::TempDir;
using tavix::testing::writeAll;

constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";

class SecretStores : public ::testing::Test {
 protected:
  void SetUp() override {
    const mode_t old = ::umask(022);
    auto s = NewSSHSecretStore(statePath, protector);
    auto p = NewProxySecretStore(statePath, protector);
    ::umask(old);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(p) << p.error().message();
    ssh = *s;
    proxy = *p;
  }
  std::string sshFile(std::string_view id) const { return tmp.sub("data/ssh-secrets/") + std::string(id) + ".bin"; }
  std::string proxyFile(std::string_view id) const { return tmp.sub("data/proxy-secrets/") + std::string(id) + ".bin"; }

  TempDir tmp;
  std::string statePath = tmp.sub("data/launcher-state.json");
  std::string keyPath = tmp.sub("local/TavixRemoteLogin/secret-seal.key");
  std::shared_ptr<platform::DataProtector> protector = std::make_shared<platform::DataProtector>(keyPath);
  std::shared_ptr<SealedSSHSecretStore> ssh;
  std::shared_ptr<SealedProxySecretStore> proxy;
};

TEST_F(SecretStores, FoldersSitBesideTheStateFileOwnerOnly) {
  EXPECT_EQ(ssh->directory(), tmp.sub("data/ssh-secrets"));
  EXPECT_EQ(proxy->directory(), tmp.sub("data/proxy-secrets"));
  EXPECT_EQ(modeOf(tmp.sub("data")), 0700u);
  EXPECT_EQ(modeOf(tmp.sub("data/ssh-secrets")), 0700u);
  EXPECT_EQ(modeOf(tmp.sub("data/proxy-secrets")), 0700u);
}

TEST_F(SecretStores, MakingAStoreFails) {
  auto blank = NewSSHSecretStore("  ", protector);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "launcher state path is required");

  writeAll(tmp.sub("other-ssh-secrets"), "");
  ASSERT_EQ(::mkdir(tmp.sub("other").c_str(), 0700), 0);
  writeAll(tmp.sub("other/ssh-secrets"), "not a folder");
  writeAll(tmp.sub("other/proxy-secrets"), "not a folder");
  auto s = NewSSHSecretStore(tmp.sub("other/launcher-state.json"), protector);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("create SSH secret directory: ")) << s.error().message();
  auto p = NewProxySecretStore(tmp.sub("other/launcher-state.json"), protector);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("create proxy secret directory: ")) << p.error().message();
}

TEST_F(SecretStores, SSHRoundTrip) {
  auto none = ssh->Get(kIdA);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  model::SSHSecret full{"pw 密码", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n",
                        "phrase"};
  ASSERT_TRUE(ssh->Set(kIdA, full));
  EXPECT_EQ(modeOf(sshFile(kIdA)), 0600u);
  EXPECT_EQ(readAll(sshFile(kIdA)).find("phrase"), std::string::npos);
  auto got = ssh->Get(kIdA);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_EQ((*got)->password, full.password);
  EXPECT_EQ((*got)->privateKey, full.privateKey);
  EXPECT_EQ((*got)->passphrase, full.passphrase);

  ASSERT_TRUE(ssh->Set(kIdA, model::SSHSecret{"", "key only", ""}));
  got = ssh->Get(kIdA);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->password, "");
  EXPECT_EQ((*got)->privateKey, "key only");
  EXPECT_EQ((*got)->passphrase, "");
  // Replaced in place: one file, no temporary left behind.
  EXPECT_EQ(entries(ssh->directory()), std::vector<std::string>{std::string(kIdA) + ".bin"});

  // An empty record is still written and found.
  ASSERT_TRUE(ssh->Set(kIdB, model::SSHSecret{}));
  got = ssh->Get(kIdB);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->password, "");

  ASSERT_TRUE(ssh->Delete(kIdA));
  ASSERT_TRUE(ssh->Delete(kIdA));
  got = ssh->Get(kIdA);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(SecretStores, SSHIdsAreTrimmed) {
  ASSERT_TRUE(ssh->Set("  " + std::string(kIdA) + "\t", model::SSHSecret{"pw", "", ""}));
  EXPECT_TRUE(fs::exists(sshFile(kIdA)));
  auto got = ssh->Get(std::string(kIdA) + " ");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->password, "pw");
}

TEST_F(SecretStores, ProxyRoundTripIncludingTheLauncher) {
  for (std::string_view id : {kIdA, std::string_view("launcher")}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(proxy->Set(id, model::ProxySecret{"proxy-pw-" + std::string(id)}));
    auto got = proxy->Get(id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->password, "proxy-pw-" + std::string(id));
    EXPECT_EQ(modeOf(proxyFile(id)), 0600u);
  }
  ASSERT_TRUE(proxy->Delete("launcher"));
  auto gone = proxy->Get("launcher");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(SecretStores, BadIdsAreRefusedBeforeTheDisk) {
  struct Case {
    std::string id;
    bool forSSH;
    const char* message;
  };
  const Case cases[] = {
      {"", true, "SSH entry ID is required"},
      {" \u3000", true, "SSH entry ID is required"},
      {"../../../etc/passwd", true, "invalid SSH entry ID"},
      {"0123456789ABCDEF0123456789ABCDEF", true, "invalid SSH entry ID"},
      {"launcher", true, "invalid SSH entry ID"},
      {std::string(kIdA).substr(1), true, "invalid SSH entry ID"},
      {"0123456789ABCDEF0123456789ABCDEF", false, "invalid proxy secret ID"},
      {std::string(kIdA).substr(1), false, "invalid proxy secret ID"},
      {" launcher", false, "invalid proxy secret ID"},
      {" " + std::string(kIdA), false, "invalid proxy secret ID"},
      {"../launcher", false, "invalid proxy secret ID"},
      {"", false, "invalid proxy secret ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.forSSH) {
      auto set = ssh->Set(c.id, model::SSHSecret{"pw", "", ""});
      auto get = ssh->Get(c.id);
      auto del = ssh->Delete(c.id);
      ASSERT_FALSE(set);
      ASSERT_FALSE(get);
      ASSERT_FALSE(del);
      EXPECT_EQ(set.error().message(), c.message);
      EXPECT_EQ(get.error().message(), c.message);
      EXPECT_EQ(del.error().message(), c.message);
    } else {
      auto set = proxy->Set(c.id, model::ProxySecret{"pw"});
      auto get = proxy->Get(c.id);
      auto del = proxy->Delete(c.id);
      ASSERT_FALSE(set);
      ASSERT_FALSE(get);
      ASSERT_FALSE(del);
      EXPECT_EQ(set.error().message(), c.message);
      EXPECT_EQ(get.error().message(), c.message);
      EXPECT_EQ(del.error().message(), c.message);
    }
  }
  EXPECT_TRUE(entries(ssh->directory()).empty());
  EXPECT_TRUE(entries(proxy->directory()).empty());
  EXPECT_EQ(entries(tmp.sub("data")), (std::vector<std::string>{"proxy-secrets", "ssh-secrets"}));
}

TEST_F(SecretStores, EmptyFileIsAnError) {
  writeAll(sshFile(kIdA), "");
  writeAll(proxyFile(kIdA), "");
  auto s = ssh->Get(kIdA);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unprotect SSH secret: SSH secret file is empty");
  auto p = proxy->Get(kIdA);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "unprotect proxy secret: SSH secret file is empty");
  EXPECT_TRUE(fs::exists(sshFile(kIdA)));  // nothing is repaired automatically
}

TEST_F(SecretStores, TamperedOrMovedFilesDoNotOpen) {
  const std::string secret = "tamper-me-secret";
  ASSERT_TRUE(ssh->Set(kIdA, model::SSHSecret{secret, "", ""}));
  const std::string sealed = readAll(sshFile(kIdA));

  std::string flipped = sealed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  writeAll(sshFile(kIdA), flipped);
  auto tampered = ssh->Get(kIdA);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().message().starts_with("unprotect SSH secret: "));
  EXPECT_TRUE(tampered.error().is(platform::kErrSealedDataRejected));

  // The right bytes under another owner's name, or in the other store.
  writeAll(sshFile(kIdB), sealed);
  writeAll(proxyFile(kIdA), sealed);
  auto moved = ssh->Get(kIdB);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is(platform::kErrSealedDataRejected));
  auto crossed = proxy->Get(kIdA);
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().is(platform::kErrSealedDataRejected));

  for (const auto* e : {&tampered.error(), &moved.error(), &crossed.error()})
    EXPECT_EQ(e->message().find(secret), std::string::npos);

  writeAll(sshFile(kIdA), sealed);
  auto restored = ssh->Get(kIdA);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->password, secret);
}

TEST_F(SecretStores, DecodingIsLenientAndNeverQuotesTheSecret) {
  auto sealFor = [&](std::string_view id, std::string_view text) {
    auto sealed = protector->protect(text, {kSSHSecretFolder, id});
    ASSERT_TRUE(sealed);
    writeAll(sshFile(id), *sealed);
  };
  sealFor(kIdA, R"({"password":"pw","later_key":{"x":1}})");
  auto lenient = ssh->Get(kIdA);
  ASSERT_TRUE(lenient && *lenient);
  EXPECT_EQ((*lenient)->password, "pw");

  sealFor(kIdB, R"({"password":"leaky-secret)");
  auto broken = ssh->Get(kIdB);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "decode SSH secret: invalid JSON");

  sealFor(kIdB, R"({"password":42,"private_key":"leaky-secret"})");
  auto wrongType = ssh->Get(kIdB);
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().message().starts_with("decode SSH secret: ")) << wrongType.error().message();
  EXPECT_EQ(wrongType.error().message().find("leaky"), std::string::npos);
}

TEST_F(SecretStores, MissingOrUnusableKey) {
  ASSERT_TRUE(ssh->Set(kIdA, model::SSHSecret{"pw", "", ""}));
  const std::string before = readAll(sshFile(kIdA));

  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  auto missing = ssh->Get(kIdA);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::kErrSealKeyMissing));
  EXPECT_TRUE(missing.error().message().starts_with("unprotect SSH secret: data protection key is missing"));

  // A key that cannot be used: writes fail and leave the old file alone.
  ASSERT_EQ(::mkdir(keyPath.c_str(), 0700), 0);
  auto set = ssh->Set(kIdA, model::SSHSecret{"new", "", ""});
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("protect SSH secret: ")) << set.error().message();
  EXPECT_EQ(readAll(sshFile(kIdA)), before);
  EXPECT_TRUE(fs::is_directory(keyPath));
  auto get = proxy->Get("launcher");  // no file: the key is not needed
  ASSERT_TRUE(get);
  EXPECT_FALSE(*get);
}

TEST_F(SecretStores, SSHCleanupTouchesOnlyConsideredOrphans) {
  ASSERT_TRUE(ssh->Set(kIdA, model::SSHSecret{"keep", "", ""}));
  ASSERT_TRUE(ssh->Set(kIdB, model::SSHSecret{"orphan", "", ""}));
  const std::string dir = ssh->directory();
  writeAll(dir + "/launcher.bin", "x");
  writeAll(dir + "/notes.txt", "x");
  writeAll(dir + "/" + std::string(kIdB) + ".bin.tmp-0011223344556677", "x");
  writeAll(dir + "/0123456789ABCDEF0123456789ABCDEF.bin", "x");
  ASSERT_EQ(::mkdir((dir + "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bin").c_str(), 0700), 0);

  ASSERT_TRUE(ssh->CleanupOrphans({std::string(kIdA)}));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{
                              "0123456789ABCDEF0123456789ABCDEF.bin",
                              std::string(kIdA) + ".bin",
                              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bin",
                              std::string(kIdB) + ".bin.tmp-0011223344556677",
                              "launcher.bin",
                              "notes.txt",
                          }));

  ASSERT_TRUE(ssh->CleanupOrphans({}));
  EXPECT_FALSE(fs::exists(sshFile(kIdA)));
  EXPECT_TRUE(fs::exists(dir + "/launcher.bin"));
}

TEST_F(SecretStores, ProxyCleanupKeepsTheLauncherOnlyWhenAsked) {
  ASSERT_TRUE(proxy->Set("launcher", model::ProxySecret{"l"}));
  ASSERT_TRUE(proxy->Set(kIdA, model::ProxySecret{"a"}));
  ASSERT_TRUE(proxy->Set(kIdB, model::ProxySecret{"b"}));
  writeAll(proxy->directory() + "/LAUNCHER.bin", "x");

  ASSERT_TRUE(proxy->CleanupOrphans({"launcher", std::string(kIdA)}));
  EXPECT_EQ(entries(proxy->directory()),
            (std::vector<std::string>{std::string(kIdA) + ".bin", "LAUNCHER.bin", "launcher.bin"}));

  ASSERT_TRUE(proxy->CleanupOrphans({std::string(kIdA)}));
  EXPECT_EQ(entries(proxy->directory()), (std::vector<std::string>{std::string(kIdA) + ".bin", "LAUNCHER.bin"}));
}

// The stores serve the launcher server through its interfaces.
TEST_F(SecretStores, WorkThroughTheServerInterfaces) {
  SSHSecretStore& s = *ssh;
  ProxySecretStore& p = *proxy;
  ASSERT_TRUE(s.Set(kIdA, model::SSHSecret{"pw", "", ""}));
  ASSERT_TRUE(p.Set(kIdA, model::ProxySecret{"ppw"}));
  EXPECT_EQ((*s.Get(kIdA))->password, "pw");
  EXPECT_EQ((*p.Get(kIdA))->password, "ppw");
  ASSERT_TRUE(p.CleanupOrphans({}));
  EXPECT_FALSE(*p.Get(kIdA));
}

}  // namespace
}  // namespace tavix::security
