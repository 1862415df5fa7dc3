// A client websocket to a remote instance (the terminal), over a plain or
// TLS connection opened by the client's transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "linkclient/transport.h"
#include "route/dialer.h"

namespace tavix::linkclient {

class TerminalSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~TerminalSocket() = default;

  // One whole message. A message over the read limit fails the read.
  virtual boost::asio::awaitable<base::Result<Message>> read() = 0;
  virtual boost::asio::awaitable<base::Status> write(std::string_view data, bool binary) = 0;
  // Sends a close frame (may run beside a pending read or write).
  virtual boost::asio::awaitable<base::Status> sendClose(uint16_t code, std::string reason,
                                                         route::Deadline deadline) = 0;
  virtual void setReadLimit(size_t bytes) = 0;
  // Closes the connection at once.
  virtual void closeConnection() = 0;
};

using HandshakeResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct WebSocketDial {
  base::Result<std::unique_ptr<TerminalSocket>> socket = base::failMsg("not dialled");
  // The server's answer to the upgrade, also when it refused it.
  std::optional<HandshakeResponse> response;
};

// Upgrades an open connection to `url` (ws/wss path and query in
// url.target()) with the given extra request headers, within the deadline.
boost::asio::awaitable<WebSocketDial> upgradeWebSocket(std::unique_ptr<Connection> conn, const HttpUrl& url,
                                                       http::fields headers, route::Deadline deadline);

}  // namespace tavix::linkclient
