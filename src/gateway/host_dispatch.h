// Host dispatch: the application host gets the page and the API, each
// connected server's own host its session, and every other name 421.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "gateway/api_router.h"
#include "gateway/fixed_settings.h"
#include "gateway/launcher/launcher_service.h"
#include "gateway/workspace/connection_manager.h"
#include "http/exchange.h"
#include "http/page_files.h"

namespace tavix::gateway {

class HostDispatch {
 public:
  // Everything here outlives the dispatch; the server owns it all.
  struct Parts {
    const Settings& settings;
    const http::PageFiles& assets;
    ApiRouter& api;
    ConnectionManager& connections;
    LauncherService& launcher;
  };

  explicit HostDispatch(Parts parts) : parts_(parts) {}

  asio::awaitable<void> serve(http::Exchange& ex);

 private:
  asio::awaitable<void> serveMain(http::Exchange& ex);
  asio::awaitable<void> serveRemote(http::Exchange& ex, std::string serverId);

  Parts parts_;
};

}  // namespace tavix::gateway
