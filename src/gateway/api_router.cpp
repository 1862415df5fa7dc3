// The local API router: the rules every request passes first, then one
// table of every endpoint and the handler that answers it.
#include "gateway/api_router.h"

#include <utility>

#include "gateway/launcher/launcher_api.h"
#include "gateway/servers/servers_api.h"
#include "gateway/ssh/ssh_api.h"
#include "gateway/workspace/terminal/terminal_api.h"
#include "http/api_reply.h"
#include "http/fetch_metadata.h"
#include "http/request_headers.h"

namespace tavix::gateway {
namespace {

// Maps each request to the first fitting row of a table and runs that row's handler under the
// row's lock and body rules. The constructor builds the table once from the areas' services; the
// binder functions wrap each area's function into one common handler type, and those for "{id}"
// rows load the stored entry or server first. At run time serve checks the origin, finds the row
// with match, sets the body cap, checks the lock and awaits the handler, in that order. The
// handlers hold references to the services, so these must outlive the router.
constexpr beast::http::verb GET = beast::http::verb::get;
constexpr beast::http::verb PUT = beast::http::verb::put;
constexpr beast::http::verb POST = beast::http::verb::post;
constexpr beast::http::verb DELETE = beast::http::verb::delete_;
// Fills a slot that a row does not use; two of them make the row take any method.
constexpr beast::http::verb ANY = beast::http::verb::unknown;

constexpr LockRule NONE = LockRule::None;
constexpr LockRule LOCKED = LockRule::Locked;
// serve does not check the lock for these rows, nor for NONE; for OWN rows the matter is left to
// the handler.
constexpr LockRule OWN = LockRule::Own;
constexpr BodyLimit CAPPED = BodyLimit::Api;
// serve sets no cap for these rows. They are the WebSocket openings, the import inspection and the
// uploads, so a new row should be CAPPED unless its handler deals with the size itself.
constexpr BodyLimit HANDLER = BodyLimit::Handler;

// A row's handler: the area's handler function bound to the area's service.
template <class Service>
ApiRoute::Handler on(Service& service, asio::awaitable<void> (*handler)(Service&, http::Exchange&)) {
  // Service is deduced from both arguments, so pairing a handler with another area's service does
  // not compile. The capture refers to the service itself, not to this function's parameter, and
  // so remains valid after the return.
  return [&service, handler](http::Exchange& ex, const RouteParams&) { return handler(service, ex); };
}

// The coroutines behind the binders below take what they use by value, so
// that nothing of the caller's frame is shared with them.
template <class Call>
asio::awaitable<void> serveWithEntry(SshService& ssh, http::Exchange& ex, std::string id, Call call) {
  // When no entry comes back nothing is sent here; the reply for that case is left to
  // routedSSHEntry.
  auto stored = co_await routedSSHEntry(ssh, ex, id);
  // call lives in this coroutine's frame, so its captures last until the handler has finished. The
  // entry is moved on, as nothing here needs it afterwards.
  if (stored) co_await call(ex, std::move(*stored));
}

template <class Call>
asio::awaitable<void> serveWithServer(ServersService& servers, http::Exchange& ex, std::string id, Call call) {
  // Works like serveWithEntry: without a server the handler does not run, and routedServer is
  // relied on for the reply.
  auto stored = co_await routedServer(servers, ex, id);
  if (stored) co_await call(ex, std::move(*stored));
}

// Only the view is copied into the coroutine, not its characters, so text must outlive the reply.
// The rows pass string literals.
asio::awaitable<void> answerNotFound(http::Exchange& ex, std::string_view text) {
  co_await http::writeError(ex, beast::http::status::not_found, "not_found", text);
}

// An action on the stored SSH entry that "{id}" names.
ApiRoute::Handler onEntry(SshService& ssh,
                          asio::awaitable<void> (*handler)(SshService&, http::Exchange&, model::SSHEntry)) {
  // The outer lambda is a plain function that returns the coroutine, not a coroutine itself, so
  // nothing that runs later depends on this closure's captures.
  return [&ssh, handler](http::Exchange& ex, const RouteParams& p) {
    // The id is copied out of the parameters at once, because an asio awaitable starts only when
    // it is awaited. The inner lambda gets its own copy of the handler pointer for the same
    // reason.
    return serveWithEntry(ssh, ex, std::string(p.get("id")), [&ssh, handler](http::Exchange& e, model::SSHEntry s) {
      return handler(ssh, e, std::move(s));
    });
  };
}

// One operation of the file API on the stored SSH entry "{id}"; none for
// the row that takes every other name and method.
ApiRoute::Handler onEntryFiles(SshService& ssh, std::optional<SSHFileOperation> operation) {
  // POST /ssh/entries/7/files/list fits no named row, as list takes GET, and so arrives through
  // the last files row with no operation.
  return [&ssh, operation](http::Exchange& ex, const RouteParams& p) {
    return serveWithEntry(ssh, ex, std::string(p.get("id")), [&ssh, operation](http::Exchange& e, model::SSHEntry s) {
      // The operation goes along as it is, even when empty; apiSSHFiles gives the answer for that
      // case.
      return apiSSHFiles(ssh, e, std::move(s), operation);
    });
  };
}

// The end of the entry sub-table: the entry must exist, then `text`.
ApiRoute::Handler entryNotFound(SshService& ssh, std::string_view text) {
  // text is kept as a view for as long as the router lives, so it has to be a literal or something
  // equally lasting.
  return [&ssh, text](http::Exchange& ex, const RouteParams& p) {
    // The entry is looked up although it is not used, so an unknown id gets routedSSHEntry's
    // answer and a known id gets this text.
    return serveWithEntry(ssh, ex, std::string(p.get("id")),
                          [text](http::Exchange& e, model::SSHEntry) { return answerNotFound(e, text); });
  };
}

// An action on the stored server that "{id}" names.
ApiRoute::Handler onServer(ServersService& servers,
                           asio::awaitable<void> (*handler)(ServersService&, http::Exchange&, model::Server)) {
  return [&servers, handler](http::Exchange& ex, const RouteParams& p) {
    // The server counterpart of onEntry, with the same rules for copies and captures. The handler
    // receives its own copy of the record, read for this request.
    return serveWithServer(servers, ex, std::string(p.get("id")),
                           [&servers, handler](http::Exchange& e, model::Server s) {
                             return handler(servers, e, std::move(s));
                           });
  };
}

// A workspace sub-route (terminal, files) of the stored server "{id}".
ApiRoute::Handler onServerWorkspace(ServersService& servers, TerminalService& terminals,
                                    asio::awaitable<void> (*handler)(TerminalService&, http::Exchange&, std::string)) {
  // Needs two services: servers finds the record and terminals does the work.
  return [&servers, &terminals, handler](http::Exchange& ex, const RouteParams& p) {
    return serveWithServer(servers, ex, std::string(p.get("id")),
                           [&terminals, handler](http::Exchange& e, model::Server s) {
                             // Only the id is passed on. The lookup still matters, as it keeps ids
                             // without a stored server away from the handler.
                             return handler(terminals, e, std::move(s.id));
                           });
  };
}

// The end of a server sub-table: the server must exist, then `text`.
ApiRoute::Handler serverNotFound(ServersService& servers, std::string_view text) {
  // As with entryNotFound, the lookup comes first and text must outlast the router.
  return [&servers, text](http::Exchange& ex, const RouteParams& p) {
    return serveWithServer(servers, ex, std::string(p.get("id")),
                           [text](http::Exchange& e, model::Server) { return answerNotFound(e, text); });
  };
}

// For paths that name no stored record, so the answer comes without a lookup.
ApiRoute::Handler notFound(std::string_view text) {
  return [text](http::Exchange& ex, const RouteParams&) { return answerNotFound(ex, text); };
}

// Every endpoint, in matching order; paths are written without "/api".
// A row that matches the path but not the method leaves the request to the
// later rows, so each sub-table ends with rows that take any method and
// give its own 404. An action on a stored entry or server ignores any
// segments after its name.
std::vector<ApiRoute> apiRoutes(const ApiRouter::Areas& a) {
  using SSHOp = SSHFileOperation;
  // Saves repeating both services in each row. It borrows a only while the table is built; the
  // handlers it returns refer to the services and not to a.
  const auto workspace = [&a](auto handler) { return onServerWorkspace(a.servers, a.terminals, handler); };
  // clang-format off
  return {
      // launcher_api.h, backup_api.h, maintenance_api.h
      {{GET, ANY}, "/status", NONE, CAPPED, on(a.launcher, apiStatus)},
      {{POST, ANY}, "/pin/setup", NONE, CAPPED, on(a.launcher, apiPinSetup)},
      {{POST, ANY}, "/pin/unlock", NONE, CAPPED, on(a.launcher, apiPinUnlock)},
      {{POST, ANY}, "/pin/change", LOCKED, CAPPED, on(a.launcher, apiPinChange)},
      {{POST, ANY}, "/pin/lock", LOCKED, CAPPED, on(a.launcher, apiPinLock)},
      {{POST, ANY}, "/activity", LOCKED, CAPPED, on(a.launcher, apiActivity)},
      {{GET, ANY}, "/dashboard", LOCKED, CAPPED, on(a.launcher, apiDashboard)},
      {{PUT, ANY}, "/preferences", LOCKED, CAPPED, on(a.launcher, apiPreferences)},
      {{POST, ANY}, "/config/export", LOCKED, CAPPED, on(a.backup, backup::apiConfigExport)},
      // The import handlers bind their work to the session cookie only once
      // the body is read, as the launcher may lock meanwhile.
      {{POST, ANY}, "/config/import/inspect", LOCKED, HANDLER, on(a.backup, backup::apiConfigImportInspect)},
      {{POST, ANY}, "/config/import/commit", LOCKED, CAPPED, on(a.backup, backup::apiConfigImportCommit)},
      {{POST, ANY}, "/config/import/cancel", LOCKED, CAPPED, on(a.backup, backup::apiConfigImportCancel)},
      {{GET, ANY}, "/maintenance", LOCKED, CAPPED, on(a.maintenance, apiMaintenance)},
      {{POST, ANY}, "/maintenance/cleanup", LOCKED, CAPPED, on(a.maintenance, apiMaintenanceCleanup)},
      // terminal_api.h
      {{GET, PUT}, "/terminal/commands", LOCKED, CAPPED, on(a.terminals, apiTerminalCommands)},
      {{GET, ANY}, "/terminal/ws", OWN, HANDLER, on(a.terminals, apiTerminalWebSocket)},

      // ssh_api.h
      {{GET, ANY}, "/ssh/ws", OWN, HANDLER, on(a.ssh, apiSSHTerminalSocket)},
      {{ANY, ANY}, "/ssh/ws", LOCKED, CAPPED, on(a.ssh, apiSSHTerminalSocket)},
      {{GET, ANY}, "/ssh/entries", LOCKED, CAPPED, on(a.ssh, apiListSSHEntries)},
      {{POST, ANY}, "/ssh/entries", LOCKED, CAPPED, on(a.ssh, apiCreateSSHEntry)},
      {{PUT, ANY}, "/ssh/entries/order", LOCKED, CAPPED, on(a.ssh, apiReorderSSHEntries)},
      {{POST, ANY}, "/ssh/entries/test", LOCKED, CAPPED, on(a.ssh, apiTestSSHEntry)},
      {{PUT, ANY}, "/ssh/entries/{id}", LOCKED, CAPPED, onEntry(a.ssh, apiUpdateSSHEntry)},
      {{DELETE, ANY}, "/ssh/entries/{id}", LOCKED, CAPPED, onEntry(a.ssh, apiDeleteSSHEntry)},
      {{GET, ANY}, "/ssh/entries/{id}/clone-source/{...}", LOCKED, CAPPED, onEntry(a.ssh, apiSSHEntryCloneSource)},
      {{POST, ANY}, "/ssh/entries/{id}/trust-host-key/{...}", LOCKED, CAPPED, onEntry(a.ssh, apiTrustSSHHostKey)},
      {{POST, ANY}, "/ssh/entries/{id}/connect/{...}", LOCKED, CAPPED, onEntry(a.ssh, apiConnectSSHEntry)},
      {{POST, ANY}, "/ssh/entries/{id}/disconnect/{...}", LOCKED, CAPPED, onEntry(a.ssh, apiDisconnectSSHEntry)},
      {{POST, ANY}, "/ssh/entries/{id}/ticket/{...}", LOCKED, CAPPED, onEntry(a.ssh, apiSSHTicket)},
      // ssh_api.h apiSSHFiles, ssh_file_api.h
      {{GET, ANY}, "/ssh/entries/{id}/files/list", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::List)},
      {{GET, ANY}, "/ssh/entries/{id}/files/realpath", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Realpath)},
      {{GET, ANY}, "/ssh/entries/{id}/files/stat", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Stat)},
      {{POST, ANY}, "/ssh/entries/{id}/files/mkdir", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Mkdir)},
      {{POST, ANY}, "/ssh/entries/{id}/files/rename", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Rename)},
      {{POST, ANY}, "/ssh/entries/{id}/files/delete", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Delete)},
      {{POST, ANY}, "/ssh/entries/{id}/files/chmod", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Chmod)},
      {{POST, ANY}, "/ssh/entries/{id}/files/chown", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Chown)},
      {{POST, ANY}, "/ssh/entries/{id}/files/permissions", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Permissions)},
      {{POST, ANY}, "/ssh/entries/{id}/files/upload", LOCKED, HANDLER, onEntryFiles(a.ssh, SSHOp::Upload)},
      {{GET, ANY}, "/ssh/entries/{id}/files/download", LOCKED, CAPPED, onEntryFiles(a.ssh, SSHOp::Download)},
      // Any other file name or method: 404 once the connection is checked.
      {{ANY, ANY}, "/ssh/entries/{id}/files/{operation...}", LOCKED, CAPPED, onEntryFiles(a.ssh, std::nullopt)},
      {{ANY, ANY}, "/ssh/entries/{id}", LOCKED, CAPPED, entryNotFound(a.ssh, "SSH endpoint not found")},
      {{ANY, ANY}, "/ssh/entries/{id}/{action...}", LOCKED, CAPPED, entryNotFound(a.ssh, "SSH endpoint not found")},
      {{ANY, ANY}, "/ssh/{path...}", LOCKED, CAPPED, notFound("SSH API endpoint not found")},

      // servers_api.h
      {{PUT, ANY}, "/servers/order", LOCKED, CAPPED, on(a.servers, apiReorderServers)},
      {{POST, ANY}, "/servers/refresh-all", LOCKED, CAPPED, on(a.servers, apiRefreshAllServers)},
      {{POST, ANY}, "/servers/test", LOCKED, CAPPED, on(a.servers, apiTestServerConnection)},
      {{POST, ANY}, "/servers", LOCKED, CAPPED, on(a.servers, apiCreateServer)},
      {{PUT, ANY}, "/servers/{id}", LOCKED, CAPPED, onServer(a.servers, apiUpdateServer)},
      {{DELETE, ANY}, "/servers/{id}", LOCKED, CAPPED, onServer(a.servers, apiDeleteServer)},
      {{GET, ANY}, "/servers/{id}/clone-source/{...}", LOCKED, CAPPED, onServer(a.servers, apiServerCloneSource)},
      {{GET, ANY}, "/servers/{id}/password/{...}", LOCKED, CAPPED, onServer(a.servers, apiServerPassword)},
      {{POST, ANY}, "/servers/{id}/management-url/{...}", LOCKED, CAPPED, onServer(a.servers, apiServerManagementURL)},
      {{POST, ANY}, "/servers/{id}/refresh/{...}", LOCKED, CAPPED, onServer(a.servers, apiRefreshServer)},
      {{POST, ANY}, "/servers/{id}/test/{...}", LOCKED, CAPPED, onServer(a.servers, apiRefreshServer)},
      {{POST, ANY}, "/servers/{id}/connect/{...}", LOCKED, CAPPED, onServer(a.servers, apiConnectServer)},
      {{POST, ANY}, "/servers/{id}/disconnect/{...}", LOCKED, CAPPED, onServer(a.servers, apiDisconnectServer)},
      // terminal_api.h: a stored server's terminal, passed through to its
      // instance but for the ticket.
      {{POST, ANY}, "/servers/{id}/terminal/ticket", LOCKED, CAPPED, workspace(apiTerminalTicket)},
      {{GET, ANY}, "/servers/{id}/terminal/prefs", LOCKED, CAPPED, workspace(apiServerTerminal)},
      {{POST, ANY}, "/servers/{id}/terminal/favorites", LOCKED, CAPPED, workspace(apiServerTerminal)},
      {{POST, ANY}, "/servers/{id}/terminal/commands", LOCKED, CAPPED, workspace(apiServerTerminal)},
      {{ANY, ANY}, "/servers/{id}/terminal/http/{path...}", LOCKED, CAPPED, workspace(apiServerTerminal)},
      {{ANY, ANY}, "/servers/{id}/terminal/{path...}", LOCKED, CAPPED,
       serverNotFound(a.servers, "terminal endpoint not found")},
      // terminal_api.h: a stored server's files, passed through to its
      // instance; uploads stream whole.
      {{ANY, ANY}, "/servers/{id}/files/list", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/stat", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/read", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/write", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/copy", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/move", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/touch", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/users", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/chmod", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/mkdir", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/delete", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/rename", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/upload", LOCKED, HANDLER, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/extract", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/compress", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/download", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/favorites", LOCKED, CAPPED, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/upload/batch", LOCKED, HANDLER, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/upload/check", LOCKED, HANDLER, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/upload/finish", LOCKED, HANDLER, workspace(apiServerFiles)},
      {{ANY, ANY}, "/servers/{id}/files/{path...}", LOCKED, CAPPED,
       serverNotFound(a.servers, "file endpoint not found")},
      {{ANY, ANY}, "/servers/{id}", LOCKED, CAPPED, serverNotFound(a.servers, "server endpoint not found")},
      {{ANY, ANY}, "/servers/{id}/{action...}", LOCKED, CAPPED, serverNotFound(a.servers, "server endpoint not found")},
  };
  // clang-format on
}

}  // namespace

// HEAD does not count as GET: HEAD /status finds no row and gets the 404, while HEAD
// /servers/7/files/list is passed on because that row takes any method.
bool ApiRoute::matchesMethod(beast::http::verb m) const {
  if (methods[0] == beast::http::verb::unknown && methods[1] == beast::http::verb::unknown) return true;
  return methods[0] == m || methods[1] == m;
}

// The areas argument ends with the constructor. That is fine because it only holds references to
// the services, which are what the handlers keep.
ApiRouter::ApiRouter(Areas areas) : launcher_(areas.launcher), routes_(apiRoutes(areas)) {}

// Example: DELETE /servers/order passes over the "/servers/order" row, which takes PUT, and lands
// on DELETE "/servers/{id}" with the id "order". The server lookup then decides about it. Names
// that must not be read as an id therefore need their row above the "{id}" row.
std::optional<ApiRouter::Match> ApiRouter::match(beast::http::verb method, std::string_view path) const {
  for (const auto& route : routes_) {
    // The method is compared first, as it is cheaper than matching the pattern.
    if (!route.matchesMethod(method)) continue;
    // Match points into routes_, so the table must not change while a request is being served; it
    // is filled in the constructor.
    if (auto params = matchRoutePattern(route.pattern, path)) return Match{&route, std::move(*params)};
  }
  return std::nullopt;
}

// Each refusal below writes a reply and returns, so exactly one of the refusals or the handler
// answers.
asio::awaitable<void> ApiRouter::serve(http::Exchange& ex) {
  ex.responseHeaders().set(beast::http::field::cache_control, "no-store");
  const auto method = ex.header().method();
  // Everything but GET and HEAD counts as a write, including methods the parser does not know.
  const bool write = method != beast::http::verb::get && method != beast::http::verb::head;
  // The first test covers reads as well; the stricter sameOrigin is asked only for writes. Both
  // come before the lookup, so a refused request learns nothing about which paths exist.
  if (http::startedByAnotherOrigin(ex) || (write && !http::sameOrigin(ex))) {
    co_await http::writeError(ex, beast::http::status::forbidden, "cross_origin_request",
                              "request origin is not allowed");
    co_return;
  }
  // "/api/servers/7/connect" becomes "/servers/7/connect". The path has to be at least as long as
  // "/api", or substr throws. The string belongs to this coroutine, so any view of it in the
  // parameters holds until the handler is done.
  const std::string path = ex.path().substr(std::string_view("/api").size());
  auto found = match(method, path);
  // This 404 comes before the lock check, so it is the same whether the launcher is locked or not.
  // An unknown path such as /ssh/x does not get here: it fits a LOCKED closing row and meets the
  // lock first.
  if (!found) {
    co_await http::writeError(ex, beast::http::status::not_found, "not_found", "launcher API endpoint not found");
    co_return;
  }
  const ApiRoute& route = *found->route;
  // Must come before the handler, which is where the body is read; a cap set later would not hold
  // for what has already been taken in.
  if (route.body == BodyLimit::Api) ex.body().setLimit(http::kAPIBodyLimit);
  // On false the 401 has already been sent. Taking the lock from the row means a new endpoint is
  // guarded by its table entry, without a check in its handler.
  if (route.lock == LockRule::Locked && !co_await requireUnlocked(ex)) co_return;
  // found lives in this frame, so the parameters stay valid for as long as the handler runs.
  co_await route.handler(ex, found->params);
}

asio::awaitable<bool> ApiRouter::requireUnlocked(http::Exchange& ex) {
  // Passes all cookies of that name, as a browser may send more than one; a single one that
  // unlocks is enough.
  if (launcher_.unlockingCookie(http::cookies(ex, kSessionCookieName))) co_return true;
  co_await http::writeError(ex, beast::http::status::unauthorized, "locked", "launcher is locked");
  // False tells the caller that the reply is already written and it only has to stop.
  co_return false;
}

}  // namespace tavix::gateway
