// The SSH area's owner: the stored SSH entries with their saved
// credentials (create, edit, delete, order, clone), the connection test,
// connect and host-key trust, the system summaries and pings of the list,
// the registry of live SSH connections and the terminal endpoints bound to
// it. The server builds it with its stores, routing and pools, and closes
// it at shutdown.
//
// Every change of an entry runs its stores in one order (proxy secret, SSH
// secret, state file) and undoes the earlier steps in reverse when a later
// one fails. No lock of this area is held across a network call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/launcher/ssh_fleet.h"
#include "gateway/launcher/unlock_check.h"
#include "gateway/routing/routing_service.h"
#include "gateway/ssh/ssh_entry_input.h"
#include "gateway/ssh/ssh_file_api.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "gateway/ssh/ssh_terminal_api.h"
#include "http/api_reply.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

using http::ApiFailure;
using http::ApiResult;

inline constexpr std::chrono::seconds kSSHConnectLimit{25};
// A ping is a TCP connect only; a host that takes longer is as good as
// unreachable for the list.
inline constexpr std::chrono::seconds kSSHPingLimit{3};
inline constexpr int kMaxConcurrentSSHPings = 8;
inline constexpr int kMaxConcurrentSSHSystemInfo = 4;
inline constexpr std::string_view kSSHPingThroughBastion = "SSH 跳板机连接需要先建立会话，不能只做 TCP 探测";

struct SSHCloneSource {
  model::SSHEntry entry;
  model::SSHSecret secret;
  std::string proxyPassword;
  ~SSHCloneSource();
};

struct SSHListReply {
  std::vector<model::SSHView> entries;
  size_t activeCount = 0;
};

struct SSHTestReply {
  std::string fingerprint;
  int64_t latencyMs = 0;
};

struct SSHPingResult {
  int64_t latencyMs = 0;
  std::string err;
};

class SshService final : public SshFleet {
 public:
  struct Parts {
    std::shared_ptr<const base::Clock> clock;
    std::shared_ptr<base::RandomSource> random;
    // The PIN lock of the terminal endpoints, asked which of a request's
    // cookies unlocks.
    UnlockCheck* lock = nullptr;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<security::SSHSecretStore> sshSecrets;  // may be null
    RoutingService* routing = nullptr;
    // Blocking store and secret-file work.
    boost::asio::thread_pool* blocking = nullptr;
    base::Logger logger;
  };
  explicit SshService(Parts parts);
  ~SshService();
  SshService(const SshService&) = delete;
  SshService& operator=(const SshService&) = delete;

  SSHSessionManager& sessions() { return *sessions_; }
  SSHTerminalApi& terminal() { return terminal_; }
  SSHFileApi& files() { return files_; }
  std::optional<model::SSHEntry> storedEntry(const std::string& id) const { return store_->sshEntry(id); }

  // The entry's record changed under its connection (an import replaced
  // it, or the launcher's route moved under an inheriting entry): its
  // terminals and connection end and its system information goes.
  void resetEntry(const std::string& entryId) override;
  // At shutdown: every terminal, then every connection.
  void closeAll();

  // Records (ssh_entries.cpp).
  boost::asio::awaitable<ApiResult<model::SSHView>> createEntry(SSHEntryInput input);
  boost::asio::awaitable<ApiResult<model::SSHView>> updateEntry(model::SSHEntry stored, SSHEntryInput input);
  boost::asio::awaitable<ApiResult<bool>> deleteEntry(model::SSHEntry stored);
  boost::asio::awaitable<ApiResult<bool>> reorderEntries(std::vector<std::string> ids);
  boost::asio::awaitable<ApiResult<SSHCloneSource>> cloneSource(model::SSHEntry stored);
  boost::asio::awaitable<SSHListReply> listEntries(bool refresh);
  // Blocking: the entry with its status, system summary and route view.
  model::SSHView sshView(const model::SSHEntry& entry);
  boost::asio::awaitable<model::SSHView> viewOf(model::SSHEntry entry);

  // Connections (ssh_connect.cpp).
  boost::asio::awaitable<ApiResult<SSHTestReply>> testEntry(SSHEntryInput input);
  boost::asio::awaitable<ApiResult<base::OrderedJson>> connectEntry(model::SSHEntry stored, SSHEntryInput input);
  void disconnectEntry(const std::string& entryId);
  boost::asio::awaitable<ApiResult<model::SSHView>> trustHostKey(model::SSHEntry stored, SSHTrustInput input);

  // System summaries and pings (ssh_system_refresh.cpp).
  boost::asio::awaitable<void> collectAndStoreSSHSystemInfo(std::string entryId);
  boost::asio::awaitable<void> refreshActiveSSHSystemInfo(std::vector<model::SSHEntry> entries);
  boost::asio::awaitable<SSHPingResult> probeSSHPing(model::SSHEntry entry);

  // The limit of one system collection; tests shorten it.
  void setSystemInfoLimit(std::chrono::milliseconds limit) { systemInfoLimit_ = limit; }

 private:
  // The route of a stored entry, resolved off the network threads.
  boost::asio::awaitable<base::Result<ResolvedRoute>> resolveRoute(model::SSHEntry entry);
  // The bastion's saved secret for a bastion route.
  boost::asio::awaitable<ApiResult<sshclient::Secrets>> bastionSecret(const ResolvedRoute& route);
  boost::asio::awaitable<base::Result<std::optional<model::SSHSecret>>> savedSecret(std::string id);
  // The connect reply for the entry's registered session.
  boost::asio::awaitable<ApiResult<base::OrderedJson>> connectedResponse(model::SSHEntry entry);
  // Drops the live sessions of the entries that use this one as bastion.
  void resetBastionUsers(const std::string& bastionId);

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::RandomSource> random_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::SSHSecretStore> sshSecrets_;
  RoutingService& routing_;
  boost::asio::thread_pool& blocking_;
  base::Logger logger_;
  std::chrono::milliseconds systemInfoLimit_{std::chrono::seconds(6)};
  // Closing a connection waits for its worker thread, which a stuck server
  // holds for seconds: closes run here, never on a network thread.
  boost::asio::thread_pool closer_{2};
  // System collections wait on the remote for up to their limit; their own
  // threads keep them off the store's pool, and their number is the cap.
  boost::asio::thread_pool systemInfoPool_{kMaxConcurrentSSHSystemInfo};
  // Shared with the terminal bridges, which may outlive a request.
  std::shared_ptr<SSHSessionManager> sessions_;
  SSHTerminalApi terminal_;
  SSHFileApi files_;
};

// The reply to a failed connection: host-key questions carry what was
// observed and expected (and which hop asked), refused credentials are 401
// (the bastion's with a code of their own), anything else 502 with the
// text.
ApiFailure sshConnectFailure(const base::Error& err, const std::optional<model::SSHEntry>& bastion);
boost::asio::awaitable<void> writeSSHFailure(http::Exchange& ex, const ApiFailure& failure);

}  // namespace tavix::gateway
