// A launcher with real stores for the SSH API: the state file (whose writes
// can be made to fail), the sealed SSH and proxy secret files behind
// wrappers that fail chosen operations, and an unlocked session.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gateway/servers/servers_fixture.h"
#include "security/ssh_secret_store.h"
#include "support/sshd_server.h"

namespace tavix::gateway::testing {

// Puts a real sealed store behind switchable failures and runs a whole launcher on top of it,
// which tests drive over HTTP. The launcher opens the state store first, derives both secret
// stores from its data path, hands them to the server and then serves it on a thread. Requests go
// out through raw(); call() and create() layer JSON and a success check over it. The tests hold
// the same shared pointers as the server, so flipping a flag or reading a store acts on the
// objects behind the running API.
class FlakySSHSecrets final : public security::SSHSecretStore {
 public:
  explicit FlakySSHSecrets(std::shared_ptr<security::SSHSecretStore> real) : real_(std::move(real)) {}
  // Atomic because a test flips these on its own thread while requests are handled elsewhere.
  std::atomic<bool> failGet{false}, failSet{false}, failDelete{false};
  base::Status Delete(std::string_view id) override {
    if (failDelete) return base::failMsg("delete SSH secret: access denied");
    return real_->Delete(id);
  }
  base::Result<std::optional<model::SSHSecret>> Get(std::string_view id) override {
    if (failGet) return base::failMsg("unprotect SSH secret: message authentication failed");
    return real_->Get(id);
  }
  base::Status Set(std::string_view id, const model::SSHSecret& s) override {
    if (failSet) return base::failMsg("write SSH secret: no space left on device");
    return real_->Set(id, s);
  }
  // No flag covers this call, so a sealed copy can still be taken while failGet makes Get fail.
  base::Result<std::optional<std::string>> SealedCopy(std::string_view id) override { return real_->SealedCopy(id); }
  // Shares failSet with Set: while the flag is up, putting old sealed bytes back is refused as
  // well.
  base::Status RestoreSealed(std::string_view id, const std::string& sealed) override {
    if (failSet) return base::failMsg("write SSH secret: no space left on device");
    return real_->RestoreSealed(id, sealed);
  }
  // Reads real_ directly, so failGet has no effect here. A read error and a missing secret both
  // come back as nullopt.
  std::optional<model::SSHSecret> saved(std::string_view id) {
    auto got = real_->Get(id);
    return got ? *got : std::nullopt;
  }

 private:
  std::shared_ptr<security::SSHSecretStore> real_;
};

class SSHLauncher {
 public:
  SSHLauncher() {
    clock = std::make_shared<MovableClock>();
    envFiles = std::make_shared<FlakyEnv>();
    store::StoreOptions options;
    options.env = envFiles;
    options.clock = clock;
    options.logger = quietLogger();
    auto opened = store::Store::open(dir.sub("data"), options);
    // Setup errors are thrown because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::shared_ptr<store::Store>(std::move(*opened));
    // Both secret stores share this one protector, so they seal with the same key file.
    auto protector = std::make_shared<platform::DataProtector>(dir.sub("local/secret-seal.key"));
    auto ssh = security::NewSSHSecretStore(store->dataPath(), protector);
    if (!ssh) throw std::runtime_error(ssh.error().message());
    sshSecrets = std::make_shared<FlakySSHSecrets>(*ssh);
    auto proxy = security::NewProxySecretStore(store->dataPath(), protector);
    if (!proxy) throw std::runtime_error(proxy.error().message());
    proxySecrets = std::make_shared<FlakyProxySecrets>(*proxy);

    Environment env;
    env.clock = clock;
    env.logger = base::Logger(log);
    auto s = Server::create(store, nullptr, sshSecrets, LauncherFixture::defaultFiles(), std::move(env),
                            {Server::withProxySecretStore(proxySecrets)});
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    // Serving comes last, once everything the server uses exists. The call also fills in the
    // thread and the cookie that raw() sends.
    port = serveWithPin(*server, thread, cookie);
  }
  // Shutdown has to come before the join, which would otherwise wait on a thread that is still
  // serving.
  ~SSHLauncher() {
    (void)server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread.join();
  }

  ApiReply raw(std::string_view method, std::string_view path, std::string_view body, bool withCookie = true) {
    return launcherRequest(port, cookie, method, path, body, withCookie);
  }
  // A null body is sent as an empty string, not as the JSON text "null".
  ApiReply call(std::string_view method, std::string_view path, const base::Json& body = nullptr) {
    return raw(method, path, body.is_null() ? std::string() : body.dump());
  }

  // Creates an entry and returns its id (fails the test otherwise).
  std::string create(const base::Json& body) {
    // The failure is non-fatal: the caller goes on with an empty id unless it asserts on it.
    ApiReply r = call("POST", "/ssh/entries", body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.status == 200 ? r.data().value("id", "") : std::string();
  }

  // Every file under the test's folders with its bytes (the lock file
  // aside), to prove a failed change left nothing behind.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& p : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!p.is_regular_file()) continue;
      // Binary mode keeps line endings untranslated, so two snapshots compare byte for byte.
      std::ifstream in(p.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[p.path().string()] = ss.str();
    }
    return out;
  }

  // Declared first so it is destroyed last, after the stores and server that use files in it.
  tavix::testing::TempDir dir;
  std::shared_ptr<MovableClock> clock;
  std::shared_ptr<FlakyEnv> envFiles;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<FlakySSHSecrets> sshSecrets;
  std::shared_ptr<FlakyProxySecrets> proxySecrets;
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  std::unique_ptr<Server> server;
  unsigned short port = 0;
  std::thread thread;
  std::string cookie;
};

// The body of a password entry on the test sshd.
inline base::Json sshdEntry(const testsupport::SshdServer& sshd, const std::string& name, bool pin = true) {
  base::Json body = {{"name", name},
                     {"host", "127.0.0.1"},
                     {"port", sshd.port()},
                     {"username", testsupport::SshdServer::kUser},
                     {"password", testsupport::SshdServer::password()},
                     {"save_secret", true}};
  // With the pin, a connect goes straight on to the login; without it, the first connect stops at
  // the host-key question.
  if (pin) body["host_key_fingerprint"] = sshd.fingerprint("ed25519");
  return body;
}

}  // namespace tavix::gateway::testing
