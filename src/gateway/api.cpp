// The local API router: the rules every request passes first, then one
// table of methods and paths.
#include <array>
#include <span>

#include "base/text.h"
#include "gateway/server.h"
#include "http/api_reply.h"

namespace tavix::gateway {
namespace {

// Routes a request to a member function of Server through a static table. serveAPI refuses writes
// from another origin, cuts "/api" off the path and caps the body except on WebSocket openings and
// upload paths. It then takes the first row that has a handler and fits both path and method. The
// row's LockRule decides whether requireUnlocked runs before the handler; None and Own rows go
// straight on. Each refusal writes its own reply and ends the request, so no later step may write
// another.
enum class LockRule { None, Locked, LockedWithCookie, Own };

using Handler = asio::awaitable<void> (Server::*)(http::Exchange&);

struct Route {
  std::array<beast::http::verb, 2> methods;  // beast::http::verb::unknown marks an unused slot; both unused means any
  std::string_view path;
  bool prefix;
  LockRule lock;
  Handler handler;  // null until its part of the launcher exists

  // Compares exactly: {GET, PUT} takes GET and PUT but not POST. HEAD does not count as GET, so
  // HEAD /status ends in the 404.
  bool matchesMethod(beast::http::verb m) const {
    if (methods[0] == beast::http::verb::unknown && methods[1] == beast::http::verb::unknown) return true;
    return methods[0] == m || methods[1] == m;
  }
  // A prefix row keeps its closing slash: "/servers/" takes "/servers/7" but not "/servers", which
  // has a row of its own.
  bool matchesPath(std::string_view p) const { return prefix ? base::startsWith(p, path) : p == path; }
};

constexpr beast::http::verb GET = beast::http::verb::get;
constexpr beast::http::verb PUT = beast::http::verb::put;
constexpr beast::http::verb POST = beast::http::verb::post;
constexpr beast::http::verb ANY = beast::http::verb::unknown;

}  // namespace

// The whole table in matching order; the first row whose path and method
// match wins. A friend of Server, so the rows can name its handlers.
struct ApiRouteTable {
  static std::span<const Route> routes();
};

std::span<const Route> ApiRouteTable::routes() {
  // Built on the first call and kept until the program ends, so the returned span stays valid.
  // Exact rows must stand before the prefix row that would swallow them: PUT /servers/order has to
  // be met before "/servers/".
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
      {{GET, PUT}, "/terminal/commands", false, LockRule::Locked, &Server::apiTerminalCommands},
      {{GET, ANY}, "/terminal/ws", false, LockRule::Own, &Server::apiTerminalWebSocket},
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
bool isWebSocketRoute(beast::http::verb method, std::string_view path) {
  // A POST to either path is not exempt and keeps the cap.
  return method == beast::http::verb::get && (path == "/terminal/ws" || path == "/ssh/ws");
}

}  // namespace

asio::awaitable<void> Server::serveAPI(http::Exchange& ex) {
  ex.responseHeaders().set(beast::http::field::cache_control, "no-store");
  const auto method = ex.header().method();
  // Runs before the path is looked at, so a refused write reaches no handler and its body is not
  // read here.
  if (method != beast::http::verb::get && method != beast::http::verb::head && !http::sameOrigin(ex)) {
    co_await http::writeError(ex, beast::http::status::forbidden, "cross_origin_request",
                              "request origin is not allowed");
    co_return;
  }
  // "/api/servers/order" becomes "/servers/order". The path must be at least as long as "/api",
  // since substr throws when it starts past the end.
  const std::string path = ex.path().substr(std::string_view("/api").size());
  if (!isWebSocketRoute(method, path) && !http::isFileUploadPath(path)) ex.setBodyLimit(http::kAPIBodyLimit);

  for (const auto& route : ApiRouteTable::routes()) {
    // A null handler is skipped like a mismatch, so GET /maintenance falls through to the closing
    // 404.
    if (!route.handler || !route.matchesPath(path) || !route.matchesMethod(method)) continue;
    // LockedWithCookie is checked just like Locked here. On false the 401 has already been sent,
    // so there is nothing left to write.
    if ((route.lock == LockRule::Locked || route.lock == LockRule::LockedWithCookie) && !co_await requireUnlocked(ex))
      co_return;
    co_await (this->*route.handler)(ex);
    co_return;
  }
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "launcher API endpoint not found");
}

asio::awaitable<bool> Server::requireUnlocked(http::Exchange& ex) {
  const model::Preferences prefs = store_->Snapshot().preferences;
  const auto cookie = ex.cookie(kSessionCookieName);
  // Without a cookie auth_ is not asked at all and the 401 follows.
  if (cookie && auth_->Unlocked(*cookie, prefs)) co_return true;
  co_await http::writeError(ex, beast::http::status::unauthorized, "locked", "launcher is locked");
  co_return false;
}

void Server::setAuthCookie(http::Exchange& ex) {
  // insert adds a header line where set would replace one, so other Set-Cookie lines survive.
  // Callers do this before they write the reply, which carries the headers.
  ex.responseHeaders().insert(beast::http::field::set_cookie, sessionCookie(auth_->CookieValue()));
}

}  // namespace tavix::gateway
