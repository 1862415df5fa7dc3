// Background sign-ins that read a server's figures without opening a
// workspace: one per server at most, signed in with the saved password,
// never shown to the user.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"

namespace tavix::linkclient {
class Client;
}

namespace tavix::gateway {

struct MetricSession {
  std::shared_ptr<linkclient::Client> client;
  std::string token;
  std::string instanceID;
  std::string remoteVersion;
  base::Time expiresAt;  // the zero time never expires
  std::string routeFingerprint;
};

class MetricSessionManager {
 public:
  explicit MetricSessionManager(std::shared_ptr<const base::Clock> clock);

  struct Lookup {
    std::optional<MetricSession> session;  // the registered session, if any
    bool live = false;                     // false: absent, or removed for nearing its end
  };
  // A session within 30 seconds of its end is removed and returned as not
  // live, so the caller can log it out.
  Lookup get(const std::string& id);
  void put(const std::string& id, MetricSession session);
  std::optional<MetricSession> remove(const std::string& id);
  void setRemoteVersion(const std::string& id, const std::string& version);
  std::string remoteVersion(const std::string& id) const;
  // Route fingerprints of the live sessions, by server id.
  std::map<std::string, std::string> liveRouteFingerprints() const;
  size_t size() const;
  // Empties the registry, then logs every session out (outside the lock)
  // and closes its idle connections.
  boost::asio::awaitable<void> closeAll(std::chrono::steady_clock::time_point deadline);

 private:
  bool expired(const MetricSession& s) const;

  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, MetricSession> sessions_;
};

}  // namespace tavix::gateway
