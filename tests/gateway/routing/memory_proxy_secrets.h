// An in-memory proxy secret store for tests of route resolution and route
// changes: it counts its calls and can be told to fail a given operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "security/secret_stores.h"

namespace tavix::gateway::testing {

// Keeps the passwords in a map under one mutex. Delete, Get and Set count their calls and obey the
// failure switches; the helpers of the test side do neither, so a test can set up and inspect
// secrets without changing what it measures.
class MemoryProxySecrets final : public security::ProxySecretStore {
 public:
  base::Status CleanupOrphans(const std::set<std::string>& keep) override {
    std::lock_guard lock(mu_);
    // An empty set keeps nobody and so empties the store.
    std::erase_if(secrets_, [&](const auto& kv) { return !keep.contains(kv.first); });
    return {};
  }
  base::Status Delete(std::string_view ownerId) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so a refused call counts too; the same holds for Get and
    // Set.
    ++deletes_;
    if (failDelete) return base::failMsg("delete proxy secret: disk is gone");
    secrets_.erase(std::string(ownerId));
    return {};
  }
  base::Result<std::optional<model::ProxySecret>> Get(std::string_view ownerId) override {
    std::lock_guard lock(mu_);
    ++gets_;
    if (failGet) return base::failMsg("unprotect proxy secret: message authentication failed");
    auto it = secrets_.find(std::string(ownerId));
    // No saved password is a success with an empty optional, which callers can tell from a failed
    // read.
    if (it == secrets_.end()) return std::optional<model::ProxySecret>();
    return std::optional<model::ProxySecret>(model::ProxySecret{it->second});
  }
  base::Status Set(std::string_view ownerId, const model::ProxySecret& secret) override {
    std::lock_guard lock(mu_);
    ++sets_;
    // sets_ already includes this call: with failSetAfter at 1 the first call passes (1 > 1 is
    // false) and the second fails (2 > 1). The count runs from the creation of the store, not from
    // the moment the switch is set.
    if (failSetAfter >= 0 && sets_ > failSetAfter) return base::failMsg("write proxy secret: no space left on device");
    secrets_[std::string(ownerId)] = secret.password;
    return {};
  }

  // Test side.
  void put(const std::string& owner, const std::string& password) {
    std::lock_guard lock(mu_);
    secrets_[owner] = password;
  }
  std::optional<std::string> saved(const std::string& owner) const {
    std::lock_guard lock(mu_);
    auto it = secrets_.find(owner);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> all() const {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  int gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  int sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  int deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }

  bool failGet = false;
  bool failDelete = false;
  // Set fails once this many Set calls have succeeded (-1: never).
  int failSetAfter = -1;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> secrets_;
  int gets_ = 0;
  int sets_ = 0;
  int deletes_ = 0;
};

}  // namespace tavix::gateway::testing
