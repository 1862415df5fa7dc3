#include "linkclient/terminal_socket.h"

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

namespace {

std::string wsErrorText(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return "websocket: close received";
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
  return route::ioErrorText(ec);
}

template <class Stream>
class WebSocketImpl final : public TerminalSocket {
 public:
  WebSocketImpl(std::unique_ptr<Connection> conn, Stream& stream) : conn_(std::move(conn)), ws_(stream) {}
  ~WebSocketImpl() override { closeConnection(); }

  websocket::stream<Stream&>& ws() { return ws_; }

  asio::awaitable<base::Result<Message>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::failMsg(wsErrorText(ec));
    Message m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  asio::awaitable<base::Status> write(std::string_view data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::failMsg(wsErrorText(ec));
    co_return base::Status{};
  }

  asio::awaitable<base::Status> sendClose(uint16_t code, std::string reason, route::Deadline deadline) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await route::withDeadline(ws_.async_close(cr, asio::deferred), deadline);
    if (ec) co_return base::failMsg(wsErrorText(ec));
    co_return base::Status{};
  }

  void setReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }

  void closeConnection() override {
    if (conn_) conn_->close();
  }

 private:
  std::unique_ptr<Connection> conn_;
  websocket::stream<Stream&> ws_;
};

template <class Stream>
asio::awaitable<WebSocketDial> upgrade(std::unique_ptr<Connection> conn, Stream& stream, const HttpUrl& url,
                                       http::fields headers, route::Deadline deadline) {
  WebSocketDial out;
  auto impl = std::make_unique<WebSocketImpl<Stream>>(std::move(conn), stream);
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
    std::string text = ec == websocket::error::upgrade_declined ? "websocket: bad handshake" : wsErrorText(ec);
    out.socket = base::failMsg(std::move(text));
    co_return out;
  }
  out.socket = std::unique_ptr<TerminalSocket>(std::move(impl));
  co_return out;
}

}  // namespace

asio::awaitable<WebSocketDial> upgradeWebSocket(std::unique_ptr<Connection> conn, const HttpUrl& url,
                                                http::fields headers, route::Deadline deadline) {
  if (conn->isTls()) {
    TlsStream& s = *conn->tls();
    co_return co_await upgrade(std::move(conn), s, url, std::move(headers), deadline);
  }
  route::Conn& s = conn->socket();
  co_return co_await upgrade(std::move(conn), s, url, std::move(headers), deadline);
}

}  // namespace tavix::linkclient
