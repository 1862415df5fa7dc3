// The launcher's own API endpoints, each a thin handler over the
// LauncherService: decode the request, call the service, answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gateway/launcher/launcher_service.h"
#include "http/exchange.h"

namespace tavix::gateway {

boost::asio::awaitable<void> apiStatus(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiPinSetup(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiPinUnlock(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiPinChange(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiPinLock(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiActivity(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiDashboard(LauncherService& launcher, http::Exchange& ex);
boost::asio::awaitable<void> apiPreferences(LauncherService& launcher, http::Exchange& ex);

}  // namespace tavix::gateway
