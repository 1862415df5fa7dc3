// The remote terminal endpoints, the saved terminal commands and the
// pass-through of a server's terminal and file sub-routes.
#include "base/text.h"
#include "gateway/server.h"
#include "gateway/workspace/terminal_commands.h"
#include "gateway/workspace/terminal_endpoints.h"
#include "http/api_reply.h"

namespace tavix::gateway {

namespace {

// "/api/servers/{id}/terminal/..." and "/api/servers/{id}/files/...": the
// sub-route starts after five segments (the empty one before "api" counted).
constexpr size_t kSubRouteSegments = 5;

// The decoded sub-route after "/api/servers/{id}/{area}/", and its raw form
// when that is plain (see plainSubRoute).
struct SubRoute {
  // Empty when the path does not contain the area's marker.
  std::string decoded;
  std::optional<std::string> raw;
};

// Finds the area's marker in the decoded path and takes the rest. For
// "/api/servers/abc/files/list" the search starts at 13, finds "/files/" at 16 and leaves "list"
// from 23 on.
SubRoute subRouteOf(const http::Exchange& ex, std::string_view area) {
  SubRoute out;
  const std::string& path = ex.path();
  const std::string marker = "/" + std::string(area) + "/";
  const size_t servers = std::string_view("/api/servers/").size();
  // Starting at the id's first character skips the slash before it, so a server whose id is
  // "files" is not mistaken for the area.
  const size_t at = path.find(marker, servers);
  if (at == std::string::npos) return out;
  out.decoded = path.substr(at + marker.size());
  std::string_view target = ex.target();
  if (!target.empty() && target.front() != '/') {
    // Absolute form: the path begins after the authority.
    const size_t scheme = target.find("://");
    const size_t slash = scheme == std::string_view::npos ? target.npos : target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  out.raw = plainSubRoute(target, kSubRouteSegments, out.decoded);
  return out;
}

}  // namespace

asio::awaitable<void> Server::apiTerminalCommands(http::Exchange& ex) {
  co_await serveTerminalCommands(ex, *store_, *env_.random, blocking_);
}

// The unlock check takes a new snapshot of the preferences at each call, so it judges by the
// settings of that moment and not by those at the start of the request.
asio::awaitable<void> Server::apiTerminalWebSocket(http::Exchange& ex) {
  TerminalAccess access{connections_, terminalTickets_, terminals_, [this](std::string_view cookie) {
                          return auth_->Unlocked(cookie, store_->Snapshot().preferences);
                        }};
  co_await serveTerminalWebSocket(ex, access);
}

// Lets through a fixed list of sub-routes: "ticket" is answered by this process, the others go to
// the server. Without a raw form nothing matches and the answer is 404.
asio::awaitable<void> Server::apiServerTerminal(http::Exchange& ex, model::Server stored) {
  const SubRoute sub = subRouteOf(ex, "terminal");
  const auto method = ex.header().method();
  if (sub.raw) {
    if (sub.decoded == "ticket" && method == beast::http::verb::post) {
      // No unlock check is handed over here, unlike for the websocket.
      TerminalAccess access{connections_, terminalTickets_, terminals_, nullptr};
      co_await serveTerminalTicket(ex, stored.id, access);
      co_return;
    }
    const bool named = (sub.decoded == "prefs" && method == beast::http::verb::get) ||
                       (sub.decoded == "favorites" && method == beast::http::verb::post) ||
                       (sub.decoded == "commands" && method == beast::http::verb::post);
    // "http/" is five characters long, so at least one more must follow; these routes pass with
    // whatever method came. Names are matched in decoded form, but the raw form is forwarded, so
    // it reaches passThrough_ as the client wrote it.
    if (named || (base::startsWith(sub.decoded, "http/") && sub.decoded.size() > 5)) {
      co_await passThrough_.serve(ex, stored.id, "/api/terminal/" + *sub.raw);
      co_return;
    }
  }
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "terminal endpoint not found");
}

// Here the raw form is only a condition: the decoded name that passed the check is the one
// forwarded.
asio::awaitable<void> Server::apiServerFiles(http::Exchange& ex, model::Server stored) {
  const SubRoute sub = subRouteOf(ex, "files");
  if (sub.raw && isPassedFileOperation(sub.decoded)) {
    co_await passThrough_.serve(ex, stored.id, "/api/files/" + sub.decoded);
    co_return;
  }
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "file endpoint not found");
}

}  // namespace tavix::gateway
