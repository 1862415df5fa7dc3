// The one place that knows which SSH entries are connected: each entry's
// live connection with its latency and the route it was opened on, the
// limit of 8 connected hosts, each entry's last connection status and live
// system information, the single-use tickets that open terminals, and the
// open terminal websockets, so that dropping a connection closes its
// terminals first.
//
// No network call, socket write or connection close happens under the
// lock: removals collect under it and close afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "model/records.h"
#include "sshclient/client.h"

namespace tavix::gateway {

inline constexpr size_t kMaxSSHHosts = 8;
inline constexpr std::chrono::seconds kSSHTicketLifetime{60};

inline constexpr base::ErrorKind kErrSSHCapacity{"同时最多保持 8 台 SSH 主机连接；SSH 条目保存数量不限"};

struct SSHHostSession {
  std::shared_ptr<sshclient::Client> client;
  int64_t latencyMs = 0;
  std::string routeFingerprint;
};

// An open terminal websocket as the registry sees it.
class SSHTerminalSocket {
 public:
  virtual ~SSHTerminalSocket() = default;
  // The connection behind it is being dropped: end the terminal with close
  // code 1001 "SSH session closed". Returns at once; callable from any
  // thread.
  virtual void dropForClosedSession() = 0;
};

class SSHSessionManager : public std::enable_shared_from_this<SSHSessionManager> {
 public:
  // Closes a dropped client. Closing waits for the connection's worker
  // thread, which a stuck server can hold for seconds, so the service hands
  // closes to a pool of its own; without one they run on the caller.
  using ClientCloser = std::function<void(std::shared_ptr<sshclient::Client>)>;

  SSHSessionManager(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random,
                    ClientCloser closer = {});
  SSHSessionManager(const SSHSessionManager&) = delete;
  SSHSessionManager& operator=(const SSHSessionManager&) = delete;

  // The entry's live session; none once its connection has ended, even
  // before the end has been recorded.
  std::optional<SSHHostSession> active(const std::string& entryId) const;
  size_t count() const;
  // Registers a new connection. An entry already registered keeps its
  // session (the given client is closed) unless that connection has ended;
  // a ninth host fails with kErrSSHCapacity and the caller closes its
  // client. When the registry is owned by a shared_ptr, a connection that
  // ends by itself (the server or the network dropped it) is dropped as
  // remove() would, so the entry reads "disconnected" and the next connect
  // dials afresh.
  base::Status addWithRoute(std::shared_ptr<sshclient::Client> client, std::chrono::nanoseconds latency,
                            std::string routeFingerprint, const model::SSHEntry& entry);
  // Closes a client that is not (or no longer) registered, through the
  // closer.
  void closeClient(std::shared_ptr<sshclient::Client> client) const;
  // Drops the entry's connection: its terminals first, then the client.
  std::optional<SSHHostSession> remove(const std::string& entryId);
  // The recorded status, or one with state "unknown".
  model::SSHStatus status(const std::string& entryId) const;
  std::optional<model::SSHSystemInfo> systemInfo(const std::string& entryId) const;
  void setSystemInfo(const std::string& entryId, model::SSHSystemInfo info);
  void clearSystemInfo(const std::string& entryId);
  // At shutdown: every terminal, then every connection; statuses stay.
  void closeAll();

  base::Result<std::string> issueTicket(const std::string& cookie, const std::string& entryId);
  // The ticket's entry when it is valid for this cookie; a ticket is gone
  // after its first presentation, valid or not.
  std::optional<std::string> consumeTicket(const std::string& ticket, const std::string& cookie);

  void addSocket(std::shared_ptr<SSHTerminalSocket> socket, const std::string& entryId);
  void removeSocket(const SSHTerminalSocket* socket);
  void closeWhere(const std::function<bool(const std::string& entryId)>& test);

 private:
  // Takes the entry's session out and records "disconnected"; only when it
  // is `which` unless that is null.
  std::optional<SSHHostSession> takeOut(const std::string& entryId, const sshclient::Client* which);
  // Terminals first, then the client.
  void closeRemoved(const std::string& entryId, SSHHostSession removed);
  void connectionEnded(const std::string& entryId, const sshclient::Client* which);

  struct Ticket {
    std::string entryId;
    std::string cookie;
    base::Time expiresAt;
  };

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::RandomSource> random_;
  ClientCloser closer_;
  // Guards hosts_, statuses_, systemInfos_, tickets_ and sockets_; the
  // members above it are set once at construction.
  mutable std::shared_mutex mu_;
  std::map<std::string, SSHHostSession> hosts_;
  std::map<std::string, model::SSHStatus> statuses_;
  std::map<std::string, model::SSHSystemInfo> systemInfos_;
  std::map<std::string, Ticket> tickets_;
  std::map<const SSHTerminalSocket*, std::pair<std::shared_ptr<SSHTerminalSocket>, std::string>> sockets_;
};

}  // namespace tavix::gateway
