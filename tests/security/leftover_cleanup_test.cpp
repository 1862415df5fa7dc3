#include "security/leftover_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/credential_vault.h"
#include "platform/temp_dir.h"

namespace tavix::security {
namespace {

namespace fs = std::filesystem;
using tavix::testing::entries;
using tavix::testing::TempDir;
using tavix::testing::writeAll;

constexpr std::string_view kServer = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kGoneServer = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kEntry = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kGoneEntry = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string bin(std::string_view id) { return std::string(id) + ".bin"; }

// A data directory as a crash leaves it: the secrets of a deleted server and
// SSH entry, and temporary files of interrupted writes in every folder, in
// today's naming and the one of earlier versions.
class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vault = platform::CredentialVault::open(tmp.sub("data"), protector);
    auto s = NewSSHSecretStore(tmp.sub("data/launcher-state.json"), protector);
    auto p = NewProxySecretStore(tmp.sub("data/launcher-state.json"), protector);
    ASSERT_TRUE(vault && s && p);
    credentials = std::make_shared<VaultCredentialStore>(*vault);
    ssh = *s;
    proxy = *p;

    for (auto id : {kServer, kGoneServer}) {
      ASSERT_TRUE(credentials->Set(id, "admin", "pw"));
      ASSERT_TRUE(proxy->Set(id, model::ProxySecret{"proxy"}));
    }
    for (auto id : {kEntry, kGoneEntry}) ASSERT_TRUE(ssh->Set(id, model::SSHSecret{"pw", "", ""}));
    ASSERT_TRUE(proxy->Set("launcher", model::ProxySecret{"proxy"}));

    writeAll(tmp.sub("data/credentials/") + bin(kServer) + ".00112233aabbccdd.tmp", "half");
    writeAll(tmp.sub("data/ssh-secrets/") + bin(kEntry) + ".tmp-00112233aabbccdd", "half");
    writeAll(tmp.sub("data/proxy-secrets/") + bin(kServer) + ".00112233aabbccdd.tmp", "half");
    writeAll(tmp.sub("data/proxy-secrets/notes.txt"), "not ours");
    writeAll(keyPath + ".tmp-00112233aabbccdd", "half");
    writeAll(keyPath + ".00112233aabbccdd.tmp", "half");
    writeAll(tmp.sub("local/other.tmp"), "another program's");

    server.id = kServer;
    entry.id = kEntry;
    state.servers.push_back(server);
    state.sshEntries.push_back(entry);
  }

  std::vector<std::string> clean(bool recovered) {
    return removeLeftovers({*credentials, *ssh, *proxy, *protector}, state, recovered);
  }

  TempDir tmp;
  std::string keyPath = tmp.sub("local/secret-seal.key");
  std::shared_ptr<platform::DataProtector> protector = std::make_shared<platform::DataProtector>(keyPath);
  std::shared_ptr<VaultCredentialStore> credentials;
  std::shared_ptr<SealedSSHSecretStore> ssh;
  std::shared_ptr<SealedProxySecretStore> proxy;
  model::Server server;
  model::SSHEntry entry;
  model::State state;
};

TEST_F(Leftovers, StartRemovesOrphansAndTemporaryFilesOfEveryStore) {
  const auto log = clean(false);
  EXPECT_EQ(entries(tmp.sub("data/credentials")), std::vector<std::string>{bin(kServer)});
  EXPECT_EQ(entries(tmp.sub("data/ssh-secrets")), std::vector<std::string>{bin(kEntry)});
  EXPECT_EQ(entries(tmp.sub("data/proxy-secrets")),
            (std::vector<std::string>{bin(kServer), "launcher.bin", "notes.txt"}));
  EXPECT_EQ(entries(tmp.sub("local")), (std::vector<std::string>{"other.tmp", "secret-seal.key"}));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("removed stale temporary file "); }),
            5);
  auto kept = credentials->Get(kServer);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "pw");
}

TEST_F(Leftovers, AfterARecoveryOnlyTemporaryFilesGo) {
  const auto log = clean(true);
  EXPECT_EQ(entries(tmp.sub("data/credentials")), (std::vector<std::string>{bin(kServer), bin(kGoneServer)}));
  EXPECT_EQ(entries(tmp.sub("data/ssh-secrets")), (std::vector<std::string>{bin(kEntry), bin(kGoneEntry)}));
  EXPECT_EQ(entries(tmp.sub("data/proxy-secrets")),
            (std::vector<std::string>{bin(kServer), bin(kGoneServer), "launcher.bin", "notes.txt"}));
  EXPECT_EQ(entries(tmp.sub("local")), (std::vector<std::string>{"other.tmp", "secret-seal.key"}));
  EXPECT_NE(std::find(log.begin(), log.end(), "state was recovered; orphaned secret cleanup skipped"), log.end());
}

}  // namespace
}  // namespace tavix::security
