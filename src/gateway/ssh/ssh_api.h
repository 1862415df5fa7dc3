// The SSH API's endpoints, thin handlers over the SshService: decode the
// request, call the service, answer. apiSSHAction routes every path under
// "/api/ssh/" (after the lock check); the terminal websocket makes its own
// checks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "gateway/ssh/ssh_service.h"
#include "http/exchange.h"
#include "model/records.h"

namespace tavix::gateway {

// GET /api/ssh/ws
boost::asio::awaitable<void> apiSSHTerminalSocket(SshService& ssh, http::Exchange& ex);
// Everything else under "/api/ssh/", the file API
// (/api/ssh/entries/<id>/files/<operation>) included.
boost::asio::awaitable<void> apiSSHAction(SshService& ssh, http::Exchange& ex);

boost::asio::awaitable<void> apiListSSHEntries(SshService& ssh, http::Exchange& ex);
boost::asio::awaitable<void> apiCreateSSHEntry(SshService& ssh, http::Exchange& ex);
boost::asio::awaitable<void> apiReorderSSHEntries(SshService& ssh, http::Exchange& ex);
boost::asio::awaitable<void> apiTestSSHEntry(SshService& ssh, http::Exchange& ex);
// The actions on one stored entry ("/api/ssh/entries/<id>[/<action>...]").
boost::asio::awaitable<void> apiSSHEntryAction(SshService& ssh, http::Exchange& ex, std::string_view rest);

boost::asio::awaitable<void> apiUpdateSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiDeleteSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiSSHEntryCloneSource(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiTrustSSHHostKey(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiConnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);
boost::asio::awaitable<void> apiDisconnectSSHEntry(SshService& ssh, http::Exchange& ex, model::SSHEntry stored);

}  // namespace tavix::gateway
