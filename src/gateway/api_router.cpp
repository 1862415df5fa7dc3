// The local API router: the rules every request passes first, then one
// table of methods, paths and the handlers that answer them.
#include "gateway/api_router.h"

#include "base/text.h"
#include "gateway/launcher/launcher_api.h"
#include "gateway/servers/servers_api.h"
#include "gateway/ssh/ssh_api.h"
#include "gateway/workspace/terminal/terminal_api.h"
#include "http/api_reply.h"
#include "http/fetch_metadata.h"

namespace tavix::gateway {
namespace {

constexpr beast::http::verb GET = beast::http::verb::get;
constexpr beast::http::verb PUT = beast::http::verb::put;
constexpr beast::http::verb POST = beast::http::verb::post;
constexpr beast::http::verb ANY = beast::http::verb::unknown;

// A row's handler: the area's handler function bound to the area's service.
template <class Service>
ApiRoute::Handler on(Service& service, asio::awaitable<void> (*handler)(Service&, http::Exchange&)) {
  return [&service, handler](http::Exchange& ex) { return handler(service, ex); };
}

// A stored server's terminal and file sub-routes
// ("/api/servers/{id}/terminal/..." and ".../files/...") belong to the
// workspace; every other action on one server to the servers area, which
// also answers for a server that is not stored.
asio::awaitable<void> serveServerAction(ServersService& servers, TerminalService& terminals, http::Exchange& ex) {
  std::string_view rest = ex.path();
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/servers/").size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t idEnd = rest.find('/');
  const size_t areaEnd = idEnd == std::string_view::npos ? idEnd : rest.find('/', idEnd + 1);
  if (idEnd != 0 && areaEnd != std::string_view::npos) {
    const std::string id(rest.substr(0, idEnd));
    const std::string_view area = rest.substr(idEnd + 1, areaEnd - idEnd - 1);
    if ((area == "terminal" || area == "files") && servers.storedServer(id)) {
      if (area == "terminal") {
        co_await apiServerTerminal(terminals, ex, id);
      } else {
        co_await apiServerFiles(terminals, ex, id);
      }
      co_return;
    }
  }
  co_await apiServerAction(servers, ex);
}

// Websocket routes read no body of their own; only they may skip the cap,
// and only for the GET that opens them.
bool isWebSocketRoute(beast::http::verb method, std::string_view path) {
  return method == beast::http::verb::get && (path == "/terminal/ws" || path == "/ssh/ws");
}

}  // namespace

bool ApiRoute::matchesMethod(beast::http::verb m) const {
  if (methods[0] == beast::http::verb::unknown && methods[1] == beast::http::verb::unknown) return true;
  return methods[0] == m || methods[1] == m;
}

bool ApiRoute::matchesPath(std::string_view p) const { return prefix ? base::startsWith(p, path) : p == path; }

ApiRouter::ApiRouter(Areas areas)
    : launcher_(areas.launcher),
      routes_({
          {{GET, ANY}, "/status", false, LockRule::None, on(areas.launcher, apiStatus)},
          {{POST, ANY}, "/pin/setup", false, LockRule::None, on(areas.launcher, apiPinSetup)},
          {{POST, ANY}, "/pin/unlock", false, LockRule::None, on(areas.launcher, apiPinUnlock)},
          {{POST, ANY}, "/pin/change", false, LockRule::Locked, on(areas.launcher, apiPinChange)},
          {{POST, ANY}, "/pin/lock", false, LockRule::Locked, on(areas.launcher, apiPinLock)},
          {{POST, ANY}, "/activity", false, LockRule::Locked, on(areas.launcher, apiActivity)},
          {{GET, ANY}, "/dashboard", false, LockRule::Locked, on(areas.launcher, apiDashboard)},
          {{PUT, ANY}, "/preferences", false, LockRule::Locked, on(areas.launcher, apiPreferences)},
          {{POST, ANY}, "/config/export", false, LockRule::Locked, on(areas.backup, backup::apiConfigExport)},
          {{POST, ANY},
           "/config/import/inspect",
           false,
           LockRule::LockedWithCookie,
           on(areas.backup, backup::apiConfigImportInspect)},
          {{POST, ANY},
           "/config/import/commit",
           false,
           LockRule::LockedWithCookie,
           on(areas.backup, backup::apiConfigImportCommit)},
          {{POST, ANY},
           "/config/import/cancel",
           false,
           LockRule::LockedWithCookie,
           on(areas.backup, backup::apiConfigImportCancel)},
          {{GET, ANY}, "/maintenance", false, LockRule::Locked, on(areas.maintenance, apiMaintenance)},
          {{POST, ANY}, "/maintenance/cleanup", false, LockRule::Locked, on(areas.maintenance, apiMaintenanceCleanup)},
          {{GET, PUT}, "/terminal/commands", false, LockRule::Locked, on(areas.terminals, apiTerminalCommands)},
          {{GET, ANY}, "/terminal/ws", false, LockRule::Own, on(areas.terminals, apiTerminalWebSocket)},
          // The terminal websocket checks the lock and its ticket itself.
          {{GET, ANY}, "/ssh/ws", false, LockRule::Own, on(areas.ssh, apiSSHTerminalSocket)},
          {{ANY, ANY}, "/ssh/", true, LockRule::Locked, on(areas.ssh, apiSSHAction)},
          {{PUT, ANY}, "/servers/order", false, LockRule::Locked, on(areas.servers, apiReorderServers)},
          {{POST, ANY}, "/servers/refresh-all", false, LockRule::Locked, on(areas.servers, apiRefreshAllServers)},
          {{POST, ANY}, "/servers/test", false, LockRule::Locked, on(areas.servers, apiTestServerConnection)},
          {{POST, ANY}, "/servers", false, LockRule::Locked, on(areas.servers, apiCreateServer)},
          // The actions on one server: serveServerAction above splits them
          // between the workspace and the servers area.
          {{ANY, ANY},
           "/servers/",
           true,
           LockRule::Locked,
           [&servers = areas.servers, &terminals = areas.terminals](http::Exchange& ex) {
             return serveServerAction(servers, terminals, ex);
           }},
      }) {}

asio::awaitable<void> ApiRouter::serve(http::Exchange& ex) {
  ex.responseHeaders().set(beast::http::field::cache_control, "no-store");
  const auto method = ex.header().method();
  const bool write = method != beast::http::verb::get && method != beast::http::verb::head;
  if (http::startedByAnotherOrigin(ex) || (write && !http::sameOrigin(ex))) {
    co_await http::writeError(ex, beast::http::status::forbidden, "cross_origin_request",
                              "request origin is not allowed");
    co_return;
  }
  const std::string path = ex.path().substr(std::string_view("/api").size());
  if (!isWebSocketRoute(method, path) && !http::isFileUploadPath(path)) ex.setBodyLimit(http::kAPIBodyLimit);

  for (const auto& route : routes_) {
    if (!route.handler || !route.matchesPath(path) || !route.matchesMethod(method)) continue;
    if ((route.lock == LockRule::Locked || route.lock == LockRule::LockedWithCookie) && !co_await requireUnlocked(ex))
      co_return;
    co_await route.handler(ex);
    co_return;
  }
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "launcher API endpoint not found");
}

asio::awaitable<bool> ApiRouter::requireUnlocked(http::Exchange& ex) {
  if (launcher_.unlockingCookie(ex.cookies(kSessionCookieName))) co_return true;
  co_await http::writeError(ex, beast::http::status::unauthorized, "locked", "launcher is locked");
  co_return false;
}

}  // namespace tavix::gateway
