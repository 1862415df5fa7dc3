// The SSH area's owner: it builds the pieces of the area over the server's
// stores, routing and pools and closes them at shutdown.
//   - records(): the stored entries with their saved credentials (create,
//     edit, delete, order, clone, host-key trust) and the list;
//   - connector(): the connection test, connect and disconnect;
//   - systemInfo(): the system summaries and pings of the list;
//   - sessions(): the registry of live SSH connections, with the terminal
//     and file endpoints bound to it.
// No lock of this area is held across a network call.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/launcher/ssh_fleet.h"
#include "gateway/launcher/unlock_check.h"
#include "gateway/routing/routing_service.h"
#include "gateway/ssh/ssh_connect.h"
#include "gateway/ssh/ssh_entries.h"
#include "gateway/ssh/ssh_entry_reader.h"
#include "gateway/ssh/ssh_file_api.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "gateway/ssh/ssh_system_refresh.h"
#include "gateway/ssh/ssh_terminal_api.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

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
  SSHEntryRecords& records() { return records_; }
  SSHConnector& connector() { return connector_; }
  SSHSystemRefresh& systemInfo() { return systemInfo_; }
  std::optional<model::SSHEntry> storedEntry(const std::string& id) const { return store_->sshEntry(id); }

  // The entry's record changed under its connection (an import replaced
  // it, or the launcher's route moved under an inheriting entry): its
  // terminals and connection end and its system information goes.
  void resetEntry(const std::string& entryId) override { records_.resetEntry(entryId); }
  // At shutdown: every terminal, then every connection.
  void closeAll() { sessions_->closeAll(); }

 private:
  std::shared_ptr<store::Store> store_;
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
  SSHEntryReader reader_;
  SSHSystemRefresh systemInfo_;
  SSHEntryRecords records_;
  SSHConnector connector_;
};

}  // namespace tavix::gateway
