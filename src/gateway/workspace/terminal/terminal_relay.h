// The relay between a page's terminal websocket and the remote instance's
// terminal websocket: whole messages both ways, same type, same bytes,
// nothing read or changed in between. Either side ending ends both.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/exchange.h"
#include "linkclient/terminal_socket.h"

namespace tavix::gateway {

inline constexpr size_t kTerminalMessageLimit = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRelayCloseWait{500};
inline constexpr std::chrono::seconds kPageHandshakeLimit{12};

// Takes the page's connection over and answers its upgrade request. On a
// failure the page has been told (or its connection is gone) and the
// exchange must not answer again.
asio::awaitable<base::Result<std::unique_ptr<linkclient::TerminalSocket>>> acceptPageWebSocket(
    http::Exchange& ex, std::chrono::milliseconds handshakeLimit = kPageHandshakeLimit);

class TerminalRelay : public std::enable_shared_from_this<TerminalRelay> {
 public:
  // Both sockets must live on `executor` (the page connection's).
  TerminalRelay(asio::any_io_executor executor, std::unique_ptr<linkclient::TerminalSocket> page,
                std::unique_ptr<linkclient::TerminalSocket> remote);

  // Relays until either side ends, then closes both with 1000 and returns
  // once nothing of the relay touches the sockets any more. The sockets are
  // released before it returns.
  asio::awaitable<void> run();

  // From any thread: sends the page a close frame (within `limit`) and
  // closes its connection; the relay then ends and closes the remote side.
  // Nothing when the relay is already closing.
  void closePage(uint16_t code, std::string reason, std::chrono::milliseconds limit);

 private:
  asio::awaitable<void> pump(linkclient::TerminalSocket& from, linkclient::TerminalSocket& to);
  asio::awaitable<void> closeFromOutside(std::shared_ptr<TerminalRelay> self, uint16_t code, std::string reason,
                                         std::chrono::milliseconds limit);
  // Something the relay may wait on changed.
  void signal();
  asio::awaitable<void> waitUntil(const std::function<bool()>& done);

  asio::any_io_executor executor_;
  std::unique_ptr<linkclient::TerminalSocket> page_;
  std::unique_ptr<linkclient::TerminalSocket> remote_;
  // All below only on executor_.
  asio::steady_timer wake_;
  int pumpsEnded_ = 0;
  int outsideClosers_ = 0;
  bool pageClosing_ = false;
  bool finished_ = false;
};

// Sends a close frame and gives the peer `limit` to let it go out; after
// that (or a failure) the connection is closed either way.
asio::awaitable<void> closeWithin(linkclient::TerminalSocket& socket, uint16_t code, std::string reason,
                                  std::chrono::milliseconds limit);

}  // namespace tavix::gateway
