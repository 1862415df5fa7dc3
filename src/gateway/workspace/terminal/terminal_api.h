// The terminal endpoints of the local API: the saved terminal commands, the
// terminal websocket, and a stored server's terminal and file sub-routes
// (the router has checked the lock and that the server is stored).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "gateway/workspace/terminal/terminal_service.h"
#include "http/exchange.h"

namespace tavix::gateway {

asio::awaitable<void> apiTerminalCommands(TerminalService& terminals, http::Exchange& ex);
asio::awaitable<void> apiTerminalWebSocket(TerminalService& terminals, http::Exchange& ex);
// ".../servers/{id}/terminal/ticket"; the other terminal sub-routes and
// ".../servers/{id}/files/..." pass through to the remote instance. Each
// checks the sub-route as the page sent it, since that text is what goes on.
asio::awaitable<void> apiTerminalTicket(TerminalService& terminals, http::Exchange& ex, std::string serverId);
asio::awaitable<void> apiServerTerminal(TerminalService& terminals, http::Exchange& ex, std::string serverId);
asio::awaitable<void> apiServerFiles(TerminalService& terminals, http::Exchange& ex, std::string serverId);

}  // namespace tavix::gateway
