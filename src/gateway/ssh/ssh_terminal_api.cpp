/*
 * Opens an SSH terminal in two requests. The first issues a ticket tied to the unlocking cookie
 * and a connected entry; the second redeems it, opens a shell on that entry's connection and
 * upgrades to a WebSocket. Until the socket is released, failures are answered as HTTP errors;
 * after that the shell is closed and the coroutine just ends. On success the socket and the shell
 * both move into a ShellBridge, which is registered with the session manager and runs detached.
 */
#include "gateway/ssh/ssh_terminal_api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "gateway/launcher/auth.h"
#include "gateway/ssh/shell_bridge.h"
#include "http/api_reply.h"
#include "http/query_params.h"
#include "http/request_headers.h"

namespace tavix::gateway {

namespace {

using beast::http::status;

}  // namespace

// The number has to fill the whole value: "80" gives 80, while "80x", an empty value and one too
// large for an int give 0. A minus sign is accepted, so "-5" gives -5.
int queryInt(std::string_view query, std::string_view name) {
  const std::string text = http::firstQueryValue(query, name);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

SSHTerminalApi::SSHTerminalApi(std::shared_ptr<SSHSessionManager> registry, UnlockingCookie unlockingCookie)
    : registry_(std::move(registry)), unlockingCookie_(std::move(unlockingCookie)) {}

asio::awaitable<void> SSHTerminalApi::ticket(http::Exchange& ex, const std::string& entryId) {
  // No unlocking cookie and an empty one are refused alike, since the ticket is bound to this
  // value.
  const std::string cookie = unlockingCookie_(http::cookies(ex, kSessionCookieName)).value_or("");
  if (cookie.empty()) {
    co_await http::writeError(ex, status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  if (!registry_->active(entryId)) {
    co_await http::writeError(ex, status::conflict, "ssh_not_connected", "SSH 主机尚未连接");
    co_return;
  }
  auto issued = registry_->issueTicket(cookie, entryId);
  if (!issued) {
    const std::string why = issued.error().message();
    co_await http::writeError(ex, status::internal_server_error, "ticket_failed", why);
    co_return;
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["expires_in"] = kSSHTicketLifetime.count();
  data["ticket"] = *issued;
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> SSHTerminalApi::webSocket(http::Exchange& ex) {
  if (!http::isWebSocketUpgrade(ex)) {
    co_await http::writeError(ex, status::bad_request, "websocket_required",
                              "SSH terminal requires a WebSocket upgrade");
    co_return;
  }
  if (!http::sameOrigin(ex)) {
    co_await http::writeError(ex, status::forbidden, "cross_origin_request", "request origin is not allowed");
    co_return;
  }
  const std::string cookie = unlockingCookie_(http::cookies(ex, kSessionCookieName)).value_or("");
  if (cookie.empty()) {
    co_await http::writeError(ex, status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  // Redeemed after the upgrade, origin and cookie checks, so a request refused by those does not
  // reach the ticket. The entry id comes from the ticket, not from the query.
  const auto entryId = registry_->consumeTicket(http::firstQueryValue(ex.rawQuery(), "ticket"), cookie);
  if (!entryId) {
    co_await http::writeError(ex, status::unauthorized, "invalid_ticket", "SSH terminal ticket is invalid or expired");
    co_return;
  }
  // The session is looked up again because it may have ended since the ticket was issued.
  const auto session = registry_->active(*entryId);
  if (!session) {
    co_await http::writeError(ex, status::conflict, "ssh_not_connected", "SSH 主机连接已关闭");
    co_return;
  }
  const int cols = queryInt(ex.rawQuery(), "cols");
  const int rows = queryInt(ex.rawQuery(), "rows");
  // Opened before the upgrade, while a failure can still be answered with an HTTP status.
  auto opening = session->client->openShell(cols, rows);
  auto shell = co_await std::move(opening);
  if (!shell) {
    const std::string why = shell.error().message();
    co_await http::writeError(ex, status::bad_gateway, "ssh_shell_failed", why);
    co_return;
  }

  // The upgrade: the connection leaves the HTTP transport for the bridge,
  // on a strand of its own so the bridge's tasks never run at once.
  beast::http::request<beast::http::empty_body> upgrade;
  // The HTTP layer has already read the upgrade request off the socket, so its header is copied
  // here for `async_accept` to answer.
  upgrade.base() = ex.header();
  ex.markTakenOver();
  beast::tcp_stream& stream = ex.stream();
  auto strand = asio::make_strand(stream.get_executor());
  beast::error_code releaseEc;
  // Read before `release`, which leaves the old socket closed; the new socket needs the protocol
  // along with the descriptor.
  const auto protocol = stream.socket().local_endpoint(releaseEc).protocol();
  const auto fd = stream.socket().release(releaseEc);
  if (releaseEc) {
    (*shell)->close();
    co_return;
  }
  // A socket's executor is fixed when it is built, so moving to the strand takes a new socket
  // around the same descriptor.
  asio::ip::tcp::socket socket(strand, protocol, fd);
  ShellBridge::WebSocket ws(beast::tcp_stream(std::move(socket)));
  beast::get_lowest_layer(ws).expires_after(kSSHWebSocketHandshakeLimit);
  auto accepting = ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(accepting);
  if (ec) {
    (*shell)->close();
    co_return;
  }
  // Lifts the handshake's time limit, which would otherwise cut off the running terminal.
  beast::get_lowest_layer(ws).expires_never();
  auto bridge = std::make_shared<ShellBridge>(std::move(ws), std::move(*shell), *entryId, registry_);
  // Registered before the spawn, so the manager knows the bridge by the time it runs.
  registry_->addSocket(bridge, *entryId);
  // The lambda's captured pointer keeps the bridge alive until `run` returns.
  asio::co_spawn(
      strand, [bridge]() -> asio::awaitable<void> { co_await bridge->run(); }, asio::detached);
}

}  // namespace tavix::gateway
