// The remote terminal endpoints, the saved terminal commands and the
// pass-through of a server's terminal and file sub-routes.
#include "gateway/workspace/terminal/terminal_api.h"

#include "base/text.h"
#include "gateway/workspace/terminal/terminal_commands.h"
#include "gateway/workspace/terminal/terminal_endpoints.h"
#include "http/api_reply.h"
#include "http/request_headers.h"

namespace tavix::gateway {

namespace {

// "/api/servers/{id}/terminal/..." and "/api/servers/{id}/files/...": the
// sub-route starts after five segments (the empty one before "api" counted).
constexpr size_t kSubRouteSegments = 5;

// The decoded sub-route after "/api/servers/{id}/{area}/", and its raw form
// when that is plain (see plainSubRoute).
struct SubRoute {
  // Empty when the area is not in the path or nothing follows it; `raw` is none in both cases, so
  // handlers test `raw` first.
  std::string decoded;
  std::optional<std::string> raw;
};

// Locates the sub-route twice, by searching the decoded path for the area and by counting segments
// in the raw target, and leaves it to plainSubRoute to compare the two.
SubRoute subRouteOf(const http::Exchange& ex, std::string_view area) {
  SubRoute out;
  const std::string& path = ex.path();
  const std::string marker = "/" + std::string(area) + "/";
  const size_t servers = std::string_view("/api/servers/").size();
  // The search starts at offset 13, past the slash before the id, so a server whose id is "files"
  // is not taken for the area: "/api/servers/files/files/read" gives "read".
  const size_t at = path.find(marker, servers);
  if (at == std::string::npos) return out;
  out.decoded = path.substr(at + marker.size());
  std::string_view target = http::target(ex);
  if (!target.empty() && target.front() != '/') {
    // Absolute form: the path begins after the authority.
    const size_t scheme = target.find("://");
    // Starting at scheme + 3 steps over the slashes of "://". A target without a path becomes
    // empty, and `raw` is then none.
    const size_t slash = scheme == std::string_view::npos ? target.npos : target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  out.raw = plainSubRoute(target, kSubRouteSegments, out.decoded);
  return out;
}

asio::awaitable<void> terminalEndpointNotFound(http::Exchange& ex) {
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "terminal endpoint not found");
}

}  // namespace

asio::awaitable<void> apiTerminalCommands(TerminalService& terminals, http::Exchange& ex) {
  co_await serveTerminalCommands(ex, terminals.store(), terminals.random(), terminals.blocking());
}

asio::awaitable<void> apiTerminalWebSocket(TerminalService& terminals, http::Exchange& ex) {
  co_await serveTerminalWebSocket(ex, terminals.access());
}

// Answered by the launcher itself, not passed to the remote. Another method or sub-route gets the
// 404.
asio::awaitable<void> apiTerminalTicket(TerminalService& terminals, http::Exchange& ex, std::string serverId) {
  const SubRoute sub = subRouteOf(ex, "terminal");
  if (sub.raw && sub.decoded == "ticket" && ex.header().method() == beast::http::verb::post) {
    co_await serveTerminalTicket(ex, serverId, terminals.access());
    co_return;
  }
  co_await terminalEndpointNotFound(ex);
}

// serverId is taken by value because serve keeps a reference to it across its awaits.
asio::awaitable<void> apiServerTerminal(TerminalService& terminals, http::Exchange& ex, std::string serverId) {
  const SubRoute sub = subRouteOf(ex, "terminal");
  const auto method = ex.header().method();
  if (sub.raw) {
    // Each name is tied to one method, so a POST to "prefs" ends in the 404; sub-routes below
    // "http/" pass with any method.
    const bool named = (sub.decoded == "prefs" && method == beast::http::verb::get) ||
                       (sub.decoded == "favorites" && method == beast::http::verb::post) ||
                       (sub.decoded == "commands" && method == beast::http::verb::post);
    // "http/" has five characters, so more than five means that something follows it.
    if (named || (base::startsWith(sub.decoded, "http/") && sub.decoded.size() > 5)) {
      // The raw form goes out, so escapes such as "%20" reach the remote as the page wrote them.
      co_await terminals.passThrough().serve(ex, serverId, "/api/terminal/" + *sub.raw);
      co_return;
    }
  }
  co_await terminalEndpointNotFound(ex);
}

asio::awaitable<void> apiServerFiles(TerminalService& terminals, http::Exchange& ex, std::string serverId) {
  const SubRoute sub = subRouteOf(ex, "files");
  if (sub.raw && isPassedFileOperation(sub.decoded)) {
    // The decoded name can be sent here, as it equals an entry of a fixed list: "re%61d" goes out
    // as "read". The method is not checked and passes through as it came.
    co_await terminals.passThrough().serve(ex, serverId, "/api/files/" + sub.decoded);
    co_return;
  }
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", "file endpoint not found");
}

}  // namespace tavix::gateway
