// The page sockets of the running terminal relays, by server, so that a
// disconnect, a reset of the server's runtime or shutdown can close them.
// Only the page's side is kept; a relay whose page socket closes closes its
// remote side itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/workspace/terminal/terminal_relay.h"

namespace tavix::gateway {

inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr std::string_view kServerSessionClosed = "server session closed";
inline constexpr std::chrono::seconds kSessionCloseWait{1};

class TerminalSessionManager {
 public:
  void add(std::shared_ptr<TerminalRelay> relay, std::string serverId);
  void remove(const TerminalRelay* relay);
  // Unregisters every page socket whose server passes the test and sends
  // each a close frame (1001, "server session closed"); returns how many.
  size_t closeWhere(const std::function<bool(const std::string&)>& test);
  size_t closeServer(const std::string& serverId);
  size_t closeAll();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<const TerminalRelay*, std::pair<std::shared_ptr<TerminalRelay>, std::string>> conns_;
};

}  // namespace tavix::gateway
