// Relays one remote shell over one websocket: a ready line first, then the
// shell's output and error output as binary messages, and the page's input,
// resize and close messages the other way. Every message to the websocket
// is written whole under the socket's own write lock.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "base/async_lock.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "http/exchange.h"
#include "sshclient/client.h"

namespace tavix::gateway {

inline constexpr std::size_t kSSHTerminalReadLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kSSHOutputChunk = 32768;

class ShellBridge final : public SSHTerminalSocket, public std::enable_shared_from_this<ShellBridge> {
 public:
  using WebSocket = beast::websocket::stream<beast::tcp_stream>;

  // The websocket has finished its upgrade; every operation on it runs on
  // its executor (a strand).
  ShellBridge(WebSocket ws, std::shared_ptr<sshclient::Shell> shell, std::string entryId,
              std::shared_ptr<SSHSessionManager> registry);

  // The whole bridge: returns when it has ended and everything is closed.
  asio::awaitable<void> run();
  void dropForClosedSession() override;

 private:
  // Each pump holds the bridge from its spawning on: run() may end before
  // a pump's first step.
  asio::awaitable<void> outputPump(std::shared_ptr<ShellBridge> self, int stream);
  asio::awaitable<void> inputPump(std::shared_ptr<ShellBridge> self);
  // Writes one message under the write lock; false when it failed.
  asio::awaitable<bool> send(bool binary, std::string bytes, route::Deadline lockDeadline);
  asio::awaitable<void> finish();
  void signalEnd();

  WebSocket ws_;
  std::shared_ptr<sshclient::Shell> shell_;
  std::string entryId_;
  std::shared_ptr<SSHSessionManager> registry_;
  base::AsyncLock writeLock_;
  asio::steady_timer ended_;
  std::atomic<bool> dropped_{false};
  bool finished_ = false;
  // Output streams not yet read to their end (on the strand).
  int outputsOpen_ = 2;
};

// The JSON text of the ready message (sorted keys and a line feed).
std::string sshReadyMessage(const std::string& entryId);

}  // namespace tavix::gateway
