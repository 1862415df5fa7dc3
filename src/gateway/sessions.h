// Signed-in remote sessions and their per-session origins.
#pragma once

#include <mutex>
#include <string>

namespace tavix::gateway {

class connectionManager {
 public:
  // The listener's port; session origins are built from it.
  void setBasePort(std::string port) {
    std::lock_guard lock(mu_);
    basePort_ = std::move(port);
  }
  std::string basePort() const {
    std::lock_guard lock(mu_);
    return basePort_;
  }

 private:
  mutable std::mutex mu_;
  std::string basePort_;
};

}  // namespace tavix::gateway
