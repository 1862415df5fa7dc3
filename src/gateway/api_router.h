// The local API router: the rules every request passes first, then one
// table of methods, paths and handlers (api_router.cpp). Each handler is a
// thin function of its area (the area's *_api.h files: launcher,
// maintenance, servers, ssh with its files and terminal, backup, and the
// workspace's terminal) bound to that area's service.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>
#include <vector>

#include "gateway/backup/backup_api.h"
#include "gateway/launcher/launcher_service.h"
#include "gateway/launcher/maintenance_api.h"
#include "gateway/servers/servers_service.h"
#include "gateway/ssh/ssh_service.h"
#include "gateway/workspace/terminal/terminal_service.h"
#include "http/exchange.h"

namespace tavix::gateway {

enum class LockRule { None, Locked, LockedWithCookie, Own };

struct ApiRoute {
  using Handler = std::function<boost::asio::awaitable<void>(http::Exchange&)>;
  // beast::http::verb::unknown marks an unused slot; both unused means any.
  std::array<beast::http::verb, 2> methods;
  std::string_view path;
  bool prefix = false;
  LockRule lock = LockRule::None;
  Handler handler;  // empty until its part of the launcher exists

  bool matchesMethod(beast::http::verb m) const;
  bool matchesPath(std::string_view p) const;
};

class ApiRouter {
 public:
  // The areas whose handlers the table binds.
  struct Areas {
    LauncherService& launcher;
    ServersService& servers;
    backup::BackupApi& backup;
    SshService& ssh;
    TerminalService& terminals;
    MaintenanceApi& maintenance;
  };
  explicit ApiRouter(Areas areas);

  // Answers one request under "/api/".
  boost::asio::awaitable<void> serve(http::Exchange& ex);

 private:
  // True when the caller may go on; otherwise the 401 answer is written.
  boost::asio::awaitable<bool> requireUnlocked(http::Exchange& ex);

  LauncherService& launcher_;
  // The whole table in matching order; the first row whose path and method
  // match wins.
  std::vector<ApiRoute> routes_;
};

}  // namespace tavix::gateway
