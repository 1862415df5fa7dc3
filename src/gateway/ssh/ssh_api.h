// The SSH API's endpoints, thin handlers over the SshService: decode the
// request, call the service, answer. The router's table (api_router.cpp)
// picks them; the terminal websocket makes its own checks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gateway/ssh/ssh_file_api.h"
#include "gateway/ssh/ssh_service.h"
#include "http/exchange.h"
#include "model/records.h"

namespace tavix::gateway {

// GET /api/ssh/ws
boost::asio::awaitable<void> apiSSHTerminalSocket(SshService& ssh, http::Exchange& ex);

boost::asio::awaitable<void> apiListSSHEntries(SshService& ssh, http::Exchange& ex);
boost::asio::awaitable<void> apiCreateSSHEntry(SshService& ssh, http::Exchange& ex);
boost::asio::awaitable<void> apiReorderSSHEntries(SshService& ssh, http::Exchange& ex);
boost::asio::awaitable<void> apiTestSSHEntry(SshService& ssh, http::Exchange& ex);

// The stored entry that a route's entry id names. A missing entry is
// answered (404) before anything about the operation: an empty id with
// "not_found", an unknown one with "ssh_entry_not_found".
boost::asio::awaitable<std::optional<model::SSHEntry>> routedSSHEntry(SshService& ssh, http::Exchange& ex,
                                                                      std::string_view id);

boost::asio::awaitable<void> apiUpdateSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiDeleteSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiSSHEntryCloneSource(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiTrustSSHHostKey(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiConnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiDisconnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiSSHTicket(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
// One operation of the file API; none answers 404 once the connection has
// been checked.
boost::asio::awaitable<void> apiSSHFiles(SshService& ssh, http::Exchange& ex, model::SSHEntry stored,
                                         std::optional<SSHFileOperation> operation);

}  // namespace tavix::gateway
