/*
 * Moves terminal traffic as whole websocket messages over a borrowed stream, turning Beast error
 * codes into the project's Result and Status values. Reading, writing and closing share one
 * error-to-text function. Only the close handshake runs under a deadline here; a read or write
 * waits until it completes or the stream fails.
 */
#include "linkclient/websocket_terminal_socket.h"

#include <boost/asio/deferred.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "route/bounded_io.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The two websocket conditions get fixed texts; other codes fall through to the route layer's
// wording.
std::string webSocketErrorText(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return "websocket: close received";
  if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
  return route::ioErrorText(ec);
}

template <class Stream>
asio::awaitable<base::Result<TerminalSocket::Message>> WebSocketTerminalSocket<Stream>::read() {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::failMsg(webSocketErrorText(ec));
  Message m;
  // Describes the message just read, so it is taken before another read can change it.
  m.binary = ws_.got_binary();
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

template <class Stream>
asio::awaitable<base::Status> WebSocketTerminalSocket<Stream>::write(std::string_view data, bool binary) {
  // The kind is a setting that stays on the stream, so it is set before every write; otherwise
  // text after binary would go out as binary.
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::failMsg(webSocketErrorText(ec));
  co_return base::Status{};
}

template <class Stream>
asio::awaitable<base::Status> WebSocketTerminalSocket<Stream>::sendClose(uint16_t code, std::string reason,
                                                                         route::Deadline deadline) {
  websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
  // The deferred token hands over an operation not yet started, so withDeadline can start it.
  auto [ec] = co_await route::withDeadline(ws_.async_close(cr, asio::deferred), deadline, route::OnStop::Ignore);
  if (ec) co_return base::failMsg(webSocketErrorText(ec));
  co_return base::Status{};
}

template <class Stream>
void WebSocketTerminalSocket<Stream>::setReadLimit(size_t bytes) {
  ws_.read_message_max(bytes);
}

// The member bodies live in this file, so a further stream type needs its own line here and in the
// header.
template class WebSocketTerminalSocket<route::Conn>;
template class WebSocketTerminalSocket<TlsStream>;

}  // namespace tavix::linkclient
