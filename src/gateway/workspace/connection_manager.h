// Signed-in remote sessions and their per-session origins. Each connected
// server gets a host name of its own on the launcher's listener; the
// manager holds at most eight sessions.
//
// A session origin serves the remote UI with the user's credentials, so it
// answers only a browser that holds the session's capability: the session
// URL carries a one-time entry ticket, which the origin exchanges for a
// host-only, HttpOnly, SameSite=Strict cookie of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "http/exchange.h"
#include "model/records.h"

namespace tavix::linkclient {
class Client;
}

namespace tavix::gateway {

inline constexpr base::ErrorKind errSessionCapacity{"at most eight server sessions can be active"};
inline constexpr int kMaxActiveSessions = 8;
// A session this close to its end counts as over, so that no request starts
// on a remote session that ends before it is answered.
inline constexpr std::chrono::seconds kSessionExpiryMargin{30};

inline constexpr std::string_view kSessionEntryPath = "/.tavix/enter";
inline constexpr std::string_view kSessionAccessCookie = "tavix_session_access";
inline constexpr std::chrono::seconds kEntryTicketLifetime{120};

// What answers the requests of a session origin: the session's reverse proxy.
class RemoteHandler {
 public:
  virtual ~RemoteHandler() = default;
  virtual asio::awaitable<void> serve(http::Exchange& ex) = 0;
};

struct ActiveConnection {
  model::Server server;
  std::shared_ptr<linkclient::Client> client;
  std::string token;
  std::string remoteVersion;
  std::string instanceID;
  base::Time expiresAt;  // the zero time never expires
  std::shared_ptr<RemoteHandler> proxy;
  bool usesSavedPassword = false;
  std::string routeFingerprint;
  // Value of the session origin's access cookie.
  std::string accessKey;
};

// Where the session origin's entry path sends the browser: `next` when it is
// a path of this origin (one leading "/", no backslash, no control
// character), escaped for a Location header; else the server's admin path.
// Browsers read "/\t/x" as "//x", another origin.
std::string entryRedirectTarget(std::string_view next, std::string_view adminPath);

class ConnectionManager {
 public:
  ConnectionManager(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random,
                    std::string parentHost);

  void setBasePort(std::string port);
  std::string basePort() const;

  std::optional<ActiveConnection> activeFor(const std::string& id);
  // What every request of a session origin needs of the session: its
  // access key and its proxy, without a copy of the whole record.
  struct SessionGate {
    std::string accessKey;
    std::shared_ptr<RemoteHandler> proxy;
  };
  std::optional<SessionGate> gateFor(const std::string& id);
  void setRemoteVersion(const std::string& id, const std::string& version);
  std::string remoteVersion(const std::string& id) const;
  // Draws the record's access key when it has none.
  base::Status put(ActiveConnection record);
  std::optional<ActiveConnection> remove(const std::string& id);
  void markAuthFailure(const std::string& id, const std::string& message);
  void clearAuthFailure(const std::string& id);
  std::string authFailure(const std::string& id) const;
  // Every live session's route fingerprint by server id, expired sessions
  // dropped first (one look for a whole list of servers).
  std::map<std::string, std::string> liveRouteFingerprints();
  // The servers with a rejected password on record.
  std::vector<std::string> authFailures() const;
  int count();
  // Empties the registry and logs every session out, one after another,
  // within the deadline.
  asio::awaitable<void> closeAll(std::chrono::steady_clock::time_point deadline);

  std::string remoteOrigin(const std::string& id) const;
  std::string remoteURL(const std::string& id, std::string_view adminPath) const;

  // A single-use URL that lets one browser into the session's origin and
  // then goes on to `next` (a path of that origin). Empty when the id has
  // no session.
  std::string entryURL(const std::string& id, std::string_view next);
  // Redeems an entry ticket: the session's access key, once.
  std::optional<std::string> redeemEntry(const std::string& id, std::string_view ticket);

 private:
  bool expired(const ActiveConnection& c) const;
  void pruneLocked();

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::RandomSource> random_;
  std::string parentHost_;

  mutable std::shared_mutex mu_;
  std::map<std::string, ActiveConnection> active_;
  std::map<std::string, std::string> failed_;
  std::string basePort_;
  struct EntryTicket {
    std::string serverId;
    std::string accessKey;
    base::Time expiresAt;
  };
  std::map<std::string, EntryTicket> entries_;
};

}  // namespace tavix::gateway
