// A launcher's stores for backup tests: the real state store in a scratch
// folder and in-memory secret stores that can be told to fail their n-th
// write, plus a record of the live sessions an import drops.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "gateway/backup/backup_service.h"
#include "gateway/routing/memory_proxy_secrets.h"
#include "platform/temp_dir.h"
#include "store/state_file.h"
#include "store/store.h"

namespace tavix::model {
// Gives each test its own launcher: a real state store in a scratch folder, secret stores held in
// maps, a clock moved by hand and a record of reset sessions, all wired into one backup service.
// Tests fill the maps directly, may set a failure switch, run the service and compare what is
// left. This operator sits in the model namespace so that argument-dependent lookup finds it when
// whole maps of secrets are compared. The locks cover the methods, not direct use of the public
// fields, so touch those while no service call is running.
inline bool operator==(const SSHSecret& a, const SSHSecret& b) {
  return a.password == b.password && a.privateKey == b.privateKey && a.passphrase == b.passphrase;
}
}  // namespace tavix::model

namespace tavix::gateway::backup::testing {

class SettableClock final : public base::Clock {
 public:
  base::Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Real steady time: advance() ages anything measured with now() but does not move a deadline
  // built on the steady clock.
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_ = base::Time::fromUnix(1767225600);
};

class MemoryCredentials final : public security::CredentialStore {
 public:
  base::Status Delete(std::string_view id) override {
    std::lock_guard lock(mu_);
    saved.erase(std::string(id));
    return {};
  }
  base::Result<std::optional<std::string>> Get(std::string_view id) override {
    std::lock_guard lock(mu_);
    // A failed read is an error, unlike an unknown id, which below is a success holding an empty
    // optional.
    if (failGet) return base::failMsg("read credential: unprotect failed");
    auto it = saved.find(std::string(id));
    if (it == saved.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.second);
  }
  base::Status Set(std::string_view id, std::string_view user, std::string_view password) override {
    std::lock_guard lock(mu_);
    // At -1 the && stops early and nothing is counted. With failSetAfter at 1 the first Set passes
    // (1 > 1 is false), the second fails (2 > 1), and so does each later one. An undo that needs
    // Set would fail too, while Delete keeps working.
    if (failSetAfter >= 0 && ++sets > failSetAfter) return base::failMsg("write credential: device is gone");
    saved[std::string(id)] = {std::string(user), std::string(password)};
    return {};
  }
  std::map<std::string, std::pair<std::string, std::string>> saved;
  // The number of writes let through before failures start: 0 fails the very first, -1 turns
  // failing off.
  int failSetAfter = -1;
  int sets = 0;
  bool failGet = false;

 private:
  std::mutex mu_;
};

class MemorySSHSecrets final : public security::SSHSecretStore {
 public:
  base::Status Delete(std::string_view id) override {
    std::lock_guard lock(mu_);
    saved.erase(std::string(id));
    return {};
  }
  base::Result<std::optional<model::SSHSecret>> Get(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = saved.find(std::string(id));
    if (it == saved.end()) return std::optional<model::SSHSecret>();
    return std::optional<model::SSHSecret>(it->second);
  }
  base::Status Set(std::string_view id, const model::SSHSecret& s) override {
    std::lock_guard lock(mu_);
    if (failSetAfter >= 0 && ++sets > failSetAfter) return base::failMsg("write SSH secret: device is gone");
    saved[std::string(id)] = s;
    return {};
  }
  std::map<std::string, model::SSHSecret> saved;
  int failSetAfter = -1;
  int sets = 0;

 private:
  std::mutex mu_;
};

class RecordedSessions final : public LiveSessions {
 public:
  void resetServer(const std::string& id) override {
    std::lock_guard lock(mu_);
    servers.insert(id);
  }
  void resetSSHEntry(const std::string& id) override {
    std::lock_guard lock(mu_);
    ssh.insert(id);
  }
  // Sets, so a test can check which ids were reset but not how often or in what order.
  std::set<std::string> servers, ssh;

 private:
  std::mutex mu_;
};

class DiscardSink final : public base::LogSink {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(line);
  }
  // Kept in memory instead of being printed, so both loggers stay quiet during a run.
  std::vector<std::string> lines;

 private:
  std::mutex mu_;
};

// One launcher's worth of stores and a backup service over them.
struct Launcher {
  // Declared first, hence destroyed last, after the store and service members below have been
  // released.
  tavix::testing::TempDir dir;
  std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
  std::shared_ptr<store::Store> store;
  std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
  std::shared_ptr<MemorySSHSecrets> ssh = std::make_shared<MemorySSHSecrets>();
  std::shared_ptr<gateway::testing::MemoryProxySecrets> proxies =
      std::make_shared<gateway::testing::MemoryProxySecrets>();
  std::shared_ptr<DiscardSink> logSink = std::make_shared<DiscardSink>();
  // Must stay above service, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the service goes first.
  RecordedSessions live;
  std::unique_ptr<BackupService> service;

  Launcher() {
    store::StoreOptions options;
    options.logger = base::Logger(logSink, "[store] ");
    auto opened = store::Store::open(dir.path(), options);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    store = std::move(*opened);
    service = std::make_unique<BackupService>(BackupDeps{store, credentials, ssh, proxies,
                                                         std::make_shared<base::SystemRandom>(), clock,
                                                         base::Logger(logSink, "[backup] "), &live});
  }
  // Reads the file on disk rather than a snapshot, so comparisons cover what was really persisted.
  std::string stateBytes() const { return tavix::testing::readAll(dir.sub(std::string(store::kStateFileName))); }
};

}  // namespace tavix::gateway::backup::testing
