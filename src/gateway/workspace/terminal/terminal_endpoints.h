// The two local endpoints of the remote terminals: the ticket a page asks
// for before it opens a terminal, and the websocket that the launcher
// relays to the remote instance's terminal with the session's credentials.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/launcher/unlock_check.h"
#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/terminal/terminal_sessions.h"
#include "gateway/workspace/terminal/terminal_tickets.h"
#include "http/exchange.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kRemoteTerminalTicketLimit{25};
inline constexpr size_t kRefusalTextLimit = 4096;

struct TerminalAccess {
  ConnectionManager& connections;
  TerminalTicketManager& tickets;
  TerminalSessionManager& sessions;
  // Tells the launcher cookie value among those the page sent that unlocks
  // the launcher now, if any. Tickets are bound to that value: a page
  // under the parent name can plant cookies of the same name that the
  // browser sends first.
  UnlockCheck& lock;
};

// POST .../terminal/ticket of a stored server (the lock check has passed).
asio::awaitable<void> serveTerminalTicket(http::Exchange& ex, const std::string& serverId, TerminalAccess& access);

// GET /api/terminal/ws: checks, then relays until either side ends.
asio::awaitable<void> serveTerminalWebSocket(http::Exchange& ex, TerminalAccess& access);

// The terminal parameters of the websocket's query, as the remote gets them.
struct TerminalQuery {
  std::string ticket;
  std::string sessionId;
  int64_t offset = 0;
  int cols = 0;
  int rows = 0;
};
TerminalQuery parseTerminalQuery(std::string_view rawQuery);

}  // namespace tavix::gateway
