// The SSH area's state: the registry of live SSH connections and the
// terminal endpoints bound to it. The server builds it with its clock and
// random source and the launcher's lock check, and closes it at shutdown.
#pragma once

#include <memory>
#include <string>

#include "base/random.h"
#include "base/time.h"
#include "gateway/ssh/ssh_file_api.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "gateway/ssh/ssh_terminal_api.h"

namespace tavix::gateway {

class SshService {
 public:
  struct Parts {
    std::shared_ptr<const base::Clock> clock;
    std::shared_ptr<base::RandomSource> random;
    SSHTerminalApi::UnlockingCookie unlockingCookie;
    // Where the file API looks entries up.
    std::shared_ptr<store::Store> store;
  };
  explicit SshService(Parts parts);
  SshService(const SshService&) = delete;
  SshService& operator=(const SshService&) = delete;

  SSHSessionManager& sessions() { return *sessions_; }
  SSHTerminalApi& terminal() { return terminal_; }
  SSHFileApi& files() { return files_; }

  // The entry's record changed under its connection (an import replaced
  // it): its terminals and connection end and its system information goes.
  void resetEntry(const std::string& entryId);
  // At shutdown: every terminal, then every connection.
  void closeAll();

 private:
  // Shared with the terminal bridges, which may outlive a request.
  std::shared_ptr<SSHSessionManager> sessions_;
  SSHTerminalApi terminal_;
  SSHFileApi files_;
};

}  // namespace tavix::gateway
