// The local API router: the rules every request passes first, then one
// table of every endpoint (api_router.cpp, apiRoutes): its methods, path
// pattern, lock rule, body limit and handler. Each handler is a thin
// function of its area (the area's *_api.h files: launcher, maintenance,
// servers, ssh with its files and terminal, backup, and the workspace's
// terminal) bound to that area's service.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "gateway/backup/backup_api.h"
#include "gateway/launcher/launcher_service.h"
#include "gateway/launcher/maintenance_api.h"
#include "gateway/route_pattern.h"
#include "gateway/servers/servers_service.h"
#include "gateway/ssh/ssh_service.h"
#include "gateway/workspace/terminal/terminal_service.h"
#include "http/exchange.h"

namespace tavix::gateway {

// None: no check. Locked: the router answers 401 "locked" unless the
// launcher is unlocked for the request's session cookie. Own: a websocket
// whose handler checks the origin, the cookie, the lock and its ticket
// itself, before any lock check of the router.
enum class LockRule { None, Locked, Own };

// Api: the body is capped at kAPIBodyLimit. Handler: no cap from the
// router; the handler reads no body (websockets), streams it, or sets a cap
// of its own (uploads).
enum class BodyLimit { Api, Handler };

struct ApiRoute {
  using Handler = std::function<boost::asio::awaitable<void>(http::Exchange&, const RouteParams&)>;
  // beast::http::verb::unknown marks an unused slot; both unused means any.
  std::array<beast::http::verb, 2> methods;
  // The path after "/api" (route_pattern.h).
  std::string_view pattern;
  LockRule lock = LockRule::None;
  BodyLimit body = BodyLimit::Api;
  Handler handler;

  bool matchesMethod(beast::http::verb m) const;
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

  struct Match {
    const ApiRoute* route;
    RouteParams params;
  };
  // The first row whose pattern and method match the path after "/api".
  std::optional<Match> match(beast::http::verb method, std::string_view path) const;
  const std::vector<ApiRoute>& routes() const { return routes_; }

 private:
  // True when the caller may go on; otherwise the 401 answer is written.
  boost::asio::awaitable<bool> requireUnlocked(http::Exchange& ex);

  LauncherService& launcher_;
  // In matching order: a path that matches a row but not its method goes on
  // to the later rows.
  std::vector<ApiRoute> routes_;
};

}  // namespace tavix::gateway
