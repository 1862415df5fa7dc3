// The servers API's endpoints, each a thin handler over the servers area
// (ServersService): decode the request, call the owner of the operation,
// answer. The router's table
// (api_router.cpp) picks them; an action on one stored server gets a copy
// of the record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "gateway/servers/servers_service.h"
#include "http/exchange.h"
#include "model/records.h"

namespace tavix::gateway {

boost::asio::awaitable<void> apiReorderServers(ServersService& servers, http::Exchange& ex);
boost::asio::awaitable<void> apiRefreshAllServers(ServersService& servers, http::Exchange& ex);
boost::asio::awaitable<void> apiTestServerConnection(ServersService& servers, http::Exchange& ex);
boost::asio::awaitable<void> apiCreateServer(ServersService& servers, http::Exchange& ex);

// The stored server that a route's server id names. A missing server is
// answered (404) before anything about the action: an empty id with
// "not_found", an unknown one with "server_not_found".
boost::asio::awaitable<std::optional<model::Server>> routedServer(ServersService& servers, http::Exchange& ex,
                                                                  std::string_view id);

// The actions on one stored server.
boost::asio::awaitable<void> apiUpdateServer(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiDeleteServer(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiServerCloneSource(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiServerPassword(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiServerManagementURL(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiRefreshServer(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiConnectServer(ServersService& servers, http::Exchange& ex, model::Server stored);
boost::asio::awaitable<void> apiDisconnectServer(ServersService& servers, http::Exchange& ex, model::Server stored);

}  // namespace tavix::gateway
