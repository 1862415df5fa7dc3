#include "linkclient/terminal_socket.h"

#include <boost/asio/deferred.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "linkclient/websocket_terminal_socket.h"
#include "route/bounded_io.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// Holds the connection in a base that is built before the websocket and
// goes after it: the websocket refers to the connection's stream.
struct OwnedConnection {
  std::unique_ptr<Connection> conn;
};

// The websocket over one of the client's connections, which it owns.
template <class Stream>
class ConnectionWebSocket final : private OwnedConnection, public WebSocketTerminalSocket<Stream> {
 public:
  ConnectionWebSocket(std::unique_ptr<Connection> c, Stream& stream)
      : OwnedConnection{std::move(c)}, WebSocketTerminalSocket<Stream>(stream) {}
  ~ConnectionWebSocket() override { closeConnection(); }

  void closeConnection() override {
    if (conn) conn->close();
  }
};

template <class Stream>
asio::awaitable<WebSocketDial> upgrade(std::unique_ptr<Connection> conn, Stream& stream, const HttpUrl& url,
                                       http::fields headers, route::Deadline deadline) {
  WebSocketDial out;
  auto impl = std::make_unique<ConnectionWebSocket<Stream>>(std::move(conn), stream);
  impl->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& f : headers) req.erase(f.name_string());
    for (const auto& f : headers) req.insert(f.name_string(), f.value());
  }));
  HandshakeResponse res;
  auto [ec] = co_await route::withDeadline(impl->ws().async_handshake(res, url.hostPort, url.target(), asio::deferred),
                                           deadline);
  if (res.result_int() != 0) out.response = std::move(res);
  if (ec) {
    impl->closeConnection();
    std::string text = ec == websocket::error::upgrade_declined ? "websocket: bad handshake" : webSocketErrorText(ec);
    out.socket = base::failMsg(std::move(text));
    co_return out;
  }
  out.socket = std::unique_ptr<TerminalSocket>(std::move(impl));
  co_return out;
}

}  // namespace

asio::awaitable<WebSocketDial> upgradeWebSocket(std::unique_ptr<Connection> conn, const HttpUrl& url,
                                                http::fields headers, route::Deadline deadline) {
  // Keystrokes are small messages that the remote may not answer at once (a
  // password is not echoed): without this they could wait for an ACK.
  boost::system::error_code ignored;
  conn->socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (conn->isTls()) {
    TlsStream& s = *conn->tls();
    co_return co_await upgrade(std::move(conn), s, url, std::move(headers), deadline);
  }
  route::Conn& s = conn->socket();
  co_return co_await upgrade(std::move(conn), s, url, std::move(headers), deadline);
}

}  // namespace tavix::linkclient
