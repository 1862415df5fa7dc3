// The launcher area's owner: the PIN lock with its one session, the
// dashboard and the preferences with the launcher's own route. It reaches
// the servers only through the ServerFleet and routes only through the
// RoutingService it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/launcher/app_identity.h"
#include "gateway/launcher/auth.h"
#include "gateway/launcher/preferences.h"
#include "gateway/launcher/server_fleet.h"
#include "gateway/launcher/ssh_fleet.h"
#include "gateway/routing/routing_service.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

class LauncherService {
 public:
  struct Parts {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<security::CredentialStore> credentials;  // may be null
    std::shared_ptr<base::RandomSource> random;
    std::shared_ptr<const base::Clock> clock;
    // The PIN lock with the session, made before the areas that check it.
    AuthManager* auth = nullptr;
    // Blocking store and secret-file work of the handlers.
    boost::asio::thread_pool* blocking = nullptr;
    RoutingService* routing = nullptr;
    ServerFleet* servers = nullptr;
    // The listener's address as the dashboard shows it.
    std::function<std::string()> listenerAddress;
    // The newest published Tavix release ("" while unknown).
    std::function<std::string()> latestVersion;
    // Entries whose route moved with the launcher's are reset there.
    SshFleet* ssh = nullptr;
  };
  static base::Result<std::unique_ptr<LauncherService>> create(Parts parts);

  AuthManager& auth() { return *auth_; }

  struct Status {
    bool pinConfigured = false;
    bool unlocked = false;
  };
  // Whether a PIN is set and whether the request's session cookie unlocks
  // the launcher, from one snapshot.
  Status status(const std::vector<std::string>& cookies);
  // The value among the launcher's session cookies of a request that
  // unlocks it, if any: whatever is bound to the page's session is bound to
  // this value, since other pages can plant cookies of the same name.
  std::optional<std::string> unlockingCookie(const std::vector<std::string>& cookies);
  // Whether the launcher is unlocked at all (for origins that cannot see
  // the session cookie).
  bool isUnlocked();
  bool pinConfigured() const;
  // The Set-Cookie value that hands the session to the page.
  std::string sessionCookieHeader() const;

  // Every stored server with its live status; queues the refreshes due.
  boost::asio::awaitable<std::string> dashboard();
  // Stores the preferences and the launcher's route with its saved proxy
  // password; a changed route resets every server and SSH entry that
  // inherits it. Failures carry the kinds of launcher_errors.h.
  boost::asio::awaitable<base::Result<model::Preferences>> updatePreferences(PreferencesInput input);

 private:
  explicit LauncherService(Parts parts);
  void resetInheritedRoutes();

  Parts parts_;
  AuthManager* auth_;
};

}  // namespace tavix::gateway
