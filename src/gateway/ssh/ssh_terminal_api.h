// The two endpoints that open an SSH terminal: the ticket (behind the
// lock, bound to the session cookie value that unlocks the launcher) and the websocket
// "/api/ssh/ws", which makes its own checks, opens a shell on the entry's
// live connection and hands the socket to a ShellBridge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/ssh/ssh_session_manager.h"
#include "http/exchange.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kSSHWebSocketHandshakeLimit{12};

class SSHTerminalApi {
 public:
  // Which of a request's session cookie values opens the launcher, if any
  // (the lock's check, without counting as user activity). Other pages can
  // plant cookies of the same name, so tickets bind to that value alone.
  using UnlockingCookie = std::function<std::optional<std::string>(const std::vector<std::string>& cookies)>;

  SSHTerminalApi(std::shared_ptr<SSHSessionManager> registry, UnlockingCookie unlockingCookie);

  // POST /api/ssh/entries/{id}/ticket (routed after the lock check).
  asio::awaitable<void> ticket(http::Exchange& ex, const std::string& entryId);
  // GET /api/ssh/ws?ticket=...&cols=...&rows=...
  asio::awaitable<void> webSocket(http::Exchange& ex);

 private:
  std::shared_ptr<SSHSessionManager> registry_;
  UnlockingCookie unlockingCookie_;
};

// A decimal query value; anything else counts as 0.
int queryInt(std::string_view query, std::string_view name);

}  // namespace tavix::gateway
