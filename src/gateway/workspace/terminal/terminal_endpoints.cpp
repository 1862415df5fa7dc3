/*
 * Guards and runs the websocket path from a page to a stored server's remote terminal. A page
 * first gets a ticket bound to its unlocking cookie and one server, then opens the websocket with
 * that ticket, which is spent to learn the server. The handler takes the connected session's
 * client, obtains a second ticket from the remote, dials it, and upgrades the page only once the
 * remote has accepted. The two sockets then go to a relay that is registered by server, so that a
 * disconnect can close it while it runs.
 */
#include "gateway/workspace/terminal/terminal_endpoints.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>

#include "base/text.h"
#include "gateway/launcher/auth.h"
#include "http/api_reply.h"
#include "http/request_headers.h"
#include "linkclient/client.h"

namespace tavix::gateway {

namespace {

// Takes the whole text or nothing: "120" gives 120 and "-5" gives -5, while "120x", "+5", an empty
// text or a number too large for T gives 0.
template <class T>
T decimalOrZero(std::string_view text) {
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The text a refused upgrade answered with, cut to its first 4 KiB.
std::string refusalText(const linkclient::WebSocketDial& dial) {
  if (!dial.response) return {};
  std::string_view body = dial.response->body();
  body = body.substr(0, std::min(body.size(), kRefusalTextLimit));
  return std::string(base::trimSpace(body));
}

}  // namespace

// A query that does not parse leaves every field at its default. A key is marked as seen before
// its value is converted, so "cols=x&cols=120" gives 0, not 120.
TerminalQuery parseTerminalQuery(std::string_view rawQuery) {
  TerminalQuery q;
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return q;
  // The first value of each key counts.
  bool seen[5] = {};
  for (const auto& p : *params) {
    const std::string key = p.key.decode();
    const std::string value = p.value.decode();
    if (key == "ticket" && !seen[0]) {
      seen[0] = true;
      q.ticket = value;
    } else if (key == "sid" && !seen[1]) {
      seen[1] = true;
      q.sessionId = std::string(base::trimSpace(value));
    } else if (key == "offset" && !seen[2]) {
      seen[2] = true;
      q.offset = decimalOrZero<int64_t>(value);
    } else if (key == "cols" && !seen[3]) {
      seen[3] = true;
      q.cols = decimalOrZero<int>(value);
    } else if (key == "rows" && !seen[4]) {
      seen[4] = true;
      q.rows = decimalOrZero<int>(value);
    }
  }
  return q;
}

asio::awaitable<void> serveTerminalTicket(http::Exchange& ex, const std::string& serverId, TerminalAccess& access) {
  const auto cookie = access.lock.unlockingCookie(http::cookies(ex, kSessionCookieName));
  if (!cookie || cookie->empty()) {
    co_await http::writeError(ex, beast::http::status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  if (!access.connections.activeFor(serverId)) {
    co_await http::writeError(ex, beast::http::status::conflict, "server_not_connected",
                              "connect to this Tavix before opening a terminal");
    co_return;
  }
  auto ticket = access.tickets.issue(*cookie, serverId);
  if (!ticket) {
    co_await http::writeError(ex, beast::http::status::internal_server_error, "ticket_failed",
                              ticket.error().message());
    co_return;
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["ticket"] = *ticket;
  data["expires_in"] = kTerminalTicketLifetime.count();
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> serveTerminalWebSocket(http::Exchange& ex, TerminalAccess& access) {
  if (!http::isWebSocketUpgrade(ex)) {
    co_await http::writeError(ex, beast::http::status::bad_request, "websocket_required",
                              "terminal endpoint requires a WebSocket upgrade");
    co_return;
  }
  // Browsers do not apply the same-origin policy to websocket handshakes, so the origin has to be
  // checked here.
  if (!http::sameOrigin(ex)) {
    co_await http::writeError(ex, beast::http::status::forbidden, "cross_origin_request",
                              "request origin is not allowed");
    co_return;
  }
  const auto cookie = access.lock.unlockingCookie(http::cookies(ex, kSessionCookieName));
  if (!cookie || cookie->empty()) {
    co_await http::writeError(ex, beast::http::status::unauthorized, "locked", "launcher is locked");
    co_return;
  }
  const TerminalQuery query = parseTerminalQuery(ex.rawQuery());
  // Spends the ticket before the connection is looked at: if a later step fails, the page needs a
  // new ticket to try again.
  const auto serverId = access.tickets.consume(query.ticket, *cookie);
  if (!serverId) {
    co_await http::writeError(ex, beast::http::status::unauthorized, "invalid_ticket",
                              "terminal ticket is invalid or expired");
    co_return;
  }
  auto session = access.connections.activeFor(*serverId);
  if (!session || !session->client) {
    co_await http::writeError(ex, beast::http::status::conflict, "server_not_connected",
                              "the Tavix session is no longer connected");
    co_return;
  }

  // The remote is dialled before the page is upgraded, so that a failure can still be answered
  // with an HTTP status.
  auto remoteTicket =
      co_await session->client->terminalWSTicket(session->token, route::deadlineIn(kRemoteTerminalTicketLimit));
  if (!remoteTicket) {
    co_await http::writeError(ex, beast::http::status::bad_gateway, "terminal_ticket_failed",
                              remoteTicket.error().message());
    co_return;
  }
  auto dial = co_await session->client->dialTerminalWebSocket(session->token, *remoteTicket, query.sessionId,
                                                              query.offset, query.cols, query.rows);
  if (!dial.socket) {
    std::string text = dial.socket.error().message();
    if (const std::string answer = refusalText(dial); !answer.empty()) text += ": " + answer;
    co_await http::writeError(ex, beast::http::status::bad_gateway, "terminal_connect_failed", text);
    co_return;
  }
  std::unique_ptr<linkclient::TerminalSocket> remote = std::move(*dial.socket);

  // From here the connection is taken over, so a failure cannot be answered through the exchange;
  // only the dialled remote is left to close.
  auto page = co_await acceptPageWebSocket(ex);
  if (!page) {
    remote->closeConnection();
    co_return;
  }
  auto relay = std::make_shared<TerminalRelay>(co_await asio::this_coro::executor, std::move(*page), std::move(remote));
  // Registered before the connection is looked up again. With the order reversed, a disconnect
  // between the two would find no relay to close and go unnoticed.
  access.sessions.add(relay, *serverId);
  // A disconnect that ran while the remote was being dialled found no
  // socket to close; this one closes itself.
  if (!access.connections.activeFor(*serverId)) access.sessions.closeServer(*serverId);
  // The relay runs on the page connection's own task, which the listener
  // keeps (and shutdown waits for) until it ends.
  co_await relay->run();
  // Does nothing if a close has already unregistered the relay. The local pointer keeps the
  // relay's address from being reused before this.
  access.sessions.remove(relay.get());
}

}  // namespace tavix::gateway
