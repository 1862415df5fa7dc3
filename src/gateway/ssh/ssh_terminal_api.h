// The two endpoints that open an SSH terminal: the ticket (behind the
// lock, bound to the page's session cookie) and the websocket
// "/api/ssh/ws", which makes its own checks, opens a shell on the entry's
// live connection and hands the socket to a ShellBridge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "gateway/ssh/ssh_session_manager.h"
#include "http/exchange.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kSSHWebSocketHandshakeLimit{12};

class SSHTerminalApi {
 public:
  // unlocked: whether this session cookie value opens the launcher (the
  // lock's check, without counting as user activity).
  SSHTerminalApi(std::shared_ptr<SSHSessionManager> registry, std::function<bool(std::string_view)> unlocked);

  // POST /api/ssh/entries/{id}/ticket (routed after the lock check).
  asio::awaitable<void> ticket(http::Exchange& ex, const std::string& entryId);
  // GET /api/ssh/ws?ticket=...&cols=...&rows=...
  asio::awaitable<void> webSocket(http::Exchange& ex);

 private:
  std::shared_ptr<SSHSessionManager> registry_;
  std::function<bool(std::string_view)> unlocked_;
};

// A decimal query value; anything else counts as 0.
int queryInt(std::string_view query, std::string_view name);

}  // namespace tavix::gateway
