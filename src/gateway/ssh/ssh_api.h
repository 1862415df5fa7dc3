// The SSH API's endpoints, thin handlers over the SshService. The terminal
// websocket makes its own checks; the rest sit behind the lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gateway/ssh/ssh_service.h"
#include "http/exchange.h"

namespace tavix::gateway {

// GET /api/ssh/ws
boost::asio::awaitable<void> apiSSHTerminalSocket(SshService& ssh, http::Exchange& ex);
// Everything else under "/api/ssh/": today the terminal ticket,
// POST /api/ssh/entries/<id>/ticket, and the file API,
// /api/ssh/entries/<id>/files/<operation>.
boost::asio::awaitable<void> apiSSHAction(SshService& ssh, http::Exchange& ex);

}  // namespace tavix::gateway
