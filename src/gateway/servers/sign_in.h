// Sign-in and session upkeep of stored remote instances: the connect and
// disconnect actions, reuse of a live session, the choice of password, the
// marks that stop the launcher from retrying a rejected saved password, the
// remembered instance id and remote version of each server, and the reset
// that drops everything live of a server.
//
// The steps are methods of ServerSignIn (sign_in.cpp); this header also
// holds their constants, error values and the small pure rules.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/keyed_locks.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/routing/routing_service.h"
#include "gateway/servers/gathered_saves.h"
#include "gateway/servers/metrics_sessions.h"
#include "gateway/servers/server_generations.h"
#include "gateway/servers/server_reach.h"
#include "gateway/servers/server_statuses.h"
#include "gateway/servers/servers_errors.h"
#include "gateway/servers/servers_shared.h"
#include "gateway/servers/tls_trust.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/workspace/terminal/server_terminals.h"
#include "http/background_tasks.h"
#include "linkclient/client.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

// Time limits of the connect action, of the log-out of a session that the
// fast path or a disconnect drops, and of a log-out that no request waits for.
inline constexpr std::chrono::seconds kConnectLimit{25};
inline constexpr std::chrono::seconds kSessionDropLogoutLimit{8};
inline constexpr std::chrono::seconds kBackgroundLogoutLimit{5};
// A remote session whose login names no lifetime.
inline constexpr std::chrono::hours kDefaultSessionLifetime{24 * 7};

inline constexpr std::string_view kInstanceChangedDuringLogin = "登录期间远程 Tavix 实例已变更";
// The server's record changed (edited, deleted, its password or route
// reset) while a sign-in or refresh of it was on the way: what that work
// found belongs to the old settings and is not kept.
inline constexpr base::ErrorKind errServerChangedDuringSignIn{
    "the server's settings changed during sign-in; connect again"};
inline constexpr base::ErrorKind errSignInBusy{"another sign-in of this server is still in progress"};

// An earlier rejection of the password is on record; the remote's reason
// travels as the payload.
struct SavedAuthError final : base::ErrorPayload {
  std::string Message;
  std::string text() const;
};
base::Error makeSavedAuthError(std::string message);
const SavedAuthError* asSavedAuthError(const base::Error& err);

// The remote's reason of a 401 ("remote API returned HTTP 401" when it gave
// none), or empty text when the error is no 401.
std::string unauthorizedMessage(const base::Error& err);

// Both trimmed; empty when they differ (the caller ends the sign-in), else
// the login's when it has one, else the probe's. `changed` tells the cases
// apart.
std::string authenticatedInstanceID(std::string_view probeID, std::string_view loginID, bool* changed);
std::string preferredRemoteVersion(std::string_view probeVersion, std::string_view loginVersion);
base::Time sessionExpiry(const base::Time& now, int64_t expiresIn);

// Whether a live session (or metric session) signed in for `session` may
// serve the stored record `stored`: same target and same user name.
bool sameSignInTarget(const model::Server& session, const model::Server& stored);

// The record with another record's runtime base URL and entry query.
model::Server withRuntimeAddress(model::Server record, const model::Server& runtime);

// Signs the launcher in to stored servers and keeps those sign-ins: the
// workspace sessions (held by the ConnectionManager) and the background
// metric sessions, the per-server login locks, and the marks of a rejected
// saved password.
class ServerSignIn {
 public:
  struct Parts : ServersWork {
    TlsTrustTickets* tickets = nullptr;
  };
  explicit ServerSignIn(Parts parts);

  // Per-server lock held across a whole sign-in (taken after the server's
  // refresh lock wherever both are); it lasts as long as someone holds or
  // awaits it.
  std::shared_ptr<base::AsyncLock> loginMutex(const std::string& id);
  // Background sign-ins for figures.
  MetricSessionManager& metricSessions() { return metricSessions_; }

  // The reply of the connect action when the live session still serves the
  // record on the same route; otherwise that session is dropped.
  boost::asio::awaitable<std::optional<base::OrderedJson>> reuseLiveSession(model::Server stored);
  boost::asio::awaitable<base::Result<ActiveConnection>> ensureConnection(std::string typedPassword,
                                                                          model::Server record, TlsTrustInput trust,
                                                                          route::Deadline deadline);
  boost::asio::awaitable<base::OrderedJson> connectResponse(model::Server record);
  // Ends the server's terminals and workspace session and logs it out.
  boost::asio::awaitable<void> disconnect(std::string id);
  // Drops the server's sessions, status and failure mark, and moves its
  // generation on so that work begun for the old settings keeps nothing.
  void resetServer(const std::string& id);

  // Clears the failure mark of a rejected password and the stored
  // suspension of background checks (sign-in, refresh, reset).
  boost::asio::awaitable<void> clearSavedCredentialFailure(std::string id);
  // Marks the saved password as rejected and suspends background checks,
  // unless the server was reset since `generation`.
  boost::asio::awaitable<void> suspendSavedCredentialChecks(std::string id, std::string message, uint64_t generation);

  // What the record's target said about itself; blanks say nothing.
  struct RemoteIdentity {
    std::string version;
    std::string instanceId;
    bool authenticated = false;  // seen after signing in, not by a probe
  };
  // Stores what is new of it in one save while the record's target is the
  // stored one, and shows the version in the status. Pass a named value:
  // g++ 12 frees a braced temporary argument of a coroutine twice.
  // A refresh gathers it into the next flush of figures instead.
  boost::asio::awaitable<model::Server> rememberRemoteIdentity(model::Server record, RemoteIdentity seen,
                                                               bool gathered = false);

  boost::asio::awaitable<void> logoutNow(std::shared_ptr<linkclient::Client> client, std::string token,
                                         route::Deadline deadline);
  // Logs a dropped remote session out on a task of its own (tracked, so
  // shutdown waits for it) within the limit.
  void logoutInBackground(std::shared_ptr<linkclient::Client> client, std::string token, std::chrono::seconds limit);

 private:
  // The stored record when it still stands for the same sign-in target
  // and the generation has not moved.
  std::optional<model::Server> currentSignInTarget(const model::Server& record, uint64_t generation);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<base::RandomSource> random_;
  std::shared_ptr<const base::Clock> clock_;
  base::Logger logger_;
  boost::asio::thread_pool& blocking_;
  http::BackgroundTasks& tasks_;
  RoutingService& routing_;
  ConnectionManager& connections_;
  ServerTerminals& terminals_;
  std::function<std::string()> appUrl_;
  std::shared_ptr<StaticAssetCache> staticCache_;
  ServerReach& reach_;
  ServerStatuses& statuses_;
  ServerGenerations& generations_;
  GatheredSaves& gathered_;
  TlsTrustTickets& tickets_;

  base::KeyedLocks loginLocks_;
  MetricSessionManager metricSessions_{clock_};
};

}  // namespace tavix::gateway
