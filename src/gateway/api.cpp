// The local API router: the rules every request passes first, then one
// table of methods and paths.
#include <array>
#include <span>

#include "base/text.h"
#include "gateway/api_reply.h"
#include "gateway/server.h"

namespace tavix::gateway {
namespace {

enum class LockRule { None, Locked, LockedWithCookie, Own };

using Handler = asio::awaitable<void> (Server::*)(Exchange&);

struct Route {
  std::array<http::verb, 2> methods;  // http::verb::unknown marks an unused slot; both unused means any
  std::string_view path;
  bool prefix;
  LockRule lock;
  Handler handler;  // null until its part of the launcher exists

  bool matchesMethod(http::verb m) const {
    if (methods[0] == http::verb::unknown && methods[1] == http::verb::unknown) return true;
    return methods[0] == m || methods[1] == m;
  }
  bool matchesPath(std::string_view p) const { return prefix ? base::startsWith(p, path) : p == path; }
};

constexpr http::verb GET = http::verb::get;
constexpr http::verb PUT = http::verb::put;
constexpr http::verb POST = http::verb::post;
constexpr http::verb ANY = http::verb::unknown;

}  // namespace

// The whole table in matching order; the first row whose path and method
// match wins. A friend of Server, so the rows can name its handlers.
struct ApiRouteTable {
  static std::span<const Route> routes();
};

std::span<const Route> ApiRouteTable::routes() {
  static const Route kRoutes[] = {
      {{GET, ANY}, "/status", false, LockRule::None, &Server::apiStatus},
      {{POST, ANY}, "/pin/setup", false, LockRule::None, &Server::apiPinSetup},
      {{POST, ANY}, "/pin/unlock", false, LockRule::None, &Server::apiPinUnlock},
      {{POST, ANY}, "/pin/change", false, LockRule::Locked, &Server::apiPinChange},
      {{POST, ANY}, "/pin/lock", false, LockRule::Locked, &Server::apiPinLock},
      {{POST, ANY}, "/activity", false, LockRule::Locked, &Server::apiActivity},
      {{GET, ANY}, "/dashboard", false, LockRule::Locked, &Server::apiDashboard},
      {{PUT, ANY}, "/preferences", false, LockRule::Locked, &Server::apiPreferences},
      {{POST, ANY}, "/config/export", false, LockRule::Locked, nullptr},
      {{POST, ANY}, "/config/import/inspect", false, LockRule::LockedWithCookie, nullptr},
      {{POST, ANY}, "/config/import/commit", false, LockRule::LockedWithCookie, nullptr},
      {{POST, ANY}, "/config/import/cancel", false, LockRule::LockedWithCookie, nullptr},
      {{GET, ANY}, "/maintenance", false, LockRule::Locked, nullptr},
      {{POST, ANY}, "/maintenance/cleanup", false, LockRule::Locked, nullptr},
      {{GET, PUT}, "/terminal/commands", false, LockRule::Locked, nullptr},
      {{GET, ANY}, "/terminal/ws", false, LockRule::Own, nullptr},
      {{ANY, ANY}, "/ssh/", true, LockRule::Own, nullptr},
      {{PUT, ANY}, "/servers/order", false, LockRule::Locked, &Server::apiReorderServers},
      {{POST, ANY}, "/servers/refresh-all", false, LockRule::Locked, &Server::apiRefreshAllServers},
      {{POST, ANY}, "/servers/test", false, LockRule::Locked, &Server::apiTestServerConnection},
      {{POST, ANY}, "/servers", false, LockRule::Locked, &Server::apiCreateServer},
      {{ANY, ANY}, "/servers/", true, LockRule::Locked, &Server::apiServerAction},
  };
  return kRoutes;
}

namespace {

// Websocket routes read no body of their own; only they may skip the cap,
// and only for the GET that opens them.
bool isWebSocketRoute(http::verb method, std::string_view path) {
  return method == http::verb::get && (path == "/terminal/ws" || path == "/ssh/ws");
}

}  // namespace

asio::awaitable<void> Server::serveAPI(Exchange& ex) {
  ex.responseHeaders().set(http::field::cache_control, "no-store");
  const auto method = ex.header().method();
  if (method != http::verb::get && method != http::verb::head && !sameOrigin(ex)) {
    co_await writeError(ex, http::status::forbidden, "cross_origin_request", "request origin is not allowed");
    co_return;
  }
  const std::string path = ex.path().substr(std::string_view("/api").size());
  if (!isWebSocketRoute(method, path) && !isFileUploadPath(path)) ex.setBodyLimit(kAPIBodyLimit);

  for (const auto& route : ApiRouteTable::routes()) {
    if (!route.handler || !route.matchesPath(path) || !route.matchesMethod(method)) continue;
    if ((route.lock == LockRule::Locked || route.lock == LockRule::LockedWithCookie) && !co_await requireUnlocked(ex))
      co_return;
    co_await (this->*route.handler)(ex);
    co_return;
  }
  co_await writeError(ex, http::status::not_found, "not_found", "launcher API endpoint not found");
}

asio::awaitable<bool> Server::requireUnlocked(Exchange& ex) {
  const model::Preferences prefs = store_->Snapshot().preferences;
  const auto cookie = ex.cookie(kSessionCookieName);
  if (cookie && auth_->Unlocked(*cookie, prefs)) co_return true;
  co_await writeError(ex, http::status::unauthorized, "locked", "launcher is locked");
  co_return false;
}

void Server::setAuthCookie(Exchange& ex) {
  ex.responseHeaders().insert(http::field::set_cookie, sessionCookie(auth_->CookieValue()));
}

}  // namespace tavix::gateway
