// A terminal socket that is a websocket over a stream it does not own:
// whole messages read and written, the close handshake and the read limit.
// Cutting the connection underneath at once is left to the owner of the
// stream (the client's connection, or the listener's accepted socket).
#pragma once

#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "linkclient/terminal_socket.h"

namespace tavix::linkclient {

// The text a websocket failure is reported with.
std::string webSocketErrorText(const boost::system::error_code& ec);

template <class Stream>
class WebSocketTerminalSocket : public TerminalSocket {
 public:
  explicit WebSocketTerminalSocket(Stream& stream) : ws_(stream) {}

  boost::beast::websocket::stream<Stream&>& ws() { return ws_; }

  boost::asio::awaitable<base::Result<Message>> read() override;
  boost::asio::awaitable<base::Status> write(std::string_view data, bool binary) override;
  boost::asio::awaitable<base::Status> sendClose(uint16_t code, std::string reason, route::Deadline deadline) override;
  void setReadLimit(size_t bytes) override;

 private:
  boost::beast::websocket::stream<Stream&> ws_;
};

// Built once, in websocket_terminal_socket.cpp.
extern template class WebSocketTerminalSocket<route::Conn>;
extern template class WebSocketTerminalSocket<TlsStream>;

}  // namespace tavix::linkclient
