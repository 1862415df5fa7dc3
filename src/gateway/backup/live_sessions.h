// What an import needs of the launcher's live connections: after the
// configuration changed under them, every remote session and SSH session
// of an affected record is dropped.
#pragma once

#include <string>

namespace tavix::gateway::backup {

class LiveSessions {
 public:
  virtual ~LiveSessions() = default;
  // Ends every remote, metric and terminal session of the server.
  virtual void resetServer(const std::string& serverId) = 0;
  // Closes the SSH entry's session and forgets its system information.
  virtual void resetSSHEntry(const std::string& entryId) = 0;
};

}  // namespace tavix::gateway::backup
