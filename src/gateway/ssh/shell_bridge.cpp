/*
 * Carries one websocket's conversation with one remote shell. run() sends the ready line, spawns
 * two output pumps and one input pump on the websocket's executor, then sleeps on the timer ended_
 * until signalEnd() cancels it. A pump that ends the bridge, or a drop from the session's side,
 * does so by that signal alone; run() then awaits finish(), which closes everything. The output
 * pumps and the closing handshake both take writeLock_, because a Beast stream allows one write at
 * a time.
 */
#include "gateway/ssh/shell_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/json.h"

namespace tavix::gateway {

namespace {

// Awaited operations give back their error code as a value instead of throwing, so a cancelled
// wait or a closed socket is an ordinary result.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The page's message, or nothing for one that is not an object of that
// shape.
struct PageMessage {
  std::string type;
  std::string data;
  int64_t cols = 0;
  int64_t rows = 0;
};

// Only a missing or non-string type rejects an object; missing or wrongly typed data and sizes
// stay empty or 0.
std::optional<PageMessage> decodePageMessage(std::string_view text) {
  auto json = base::parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  PageMessage m;
  auto type = json->find("type");
  if (type == json->end() || !type->is_string()) return std::nullopt;
  m.type = type->get<std::string>();
  if (auto d = json->find("data"); d != json->end() && d->is_string()) m.data = d->get<std::string>();
  // Caps large values so that the cast to int in inputPump() fits: 250000 becomes 100000, while
  // 80.5 or the text "80" becomes 0. Negative numbers pass through and are dropped by the size
  // check there.
  auto intOf = [&](const char* key) -> int64_t {
    auto v = json->find(key);
    if (v == json->end() || !v->is_number_integer()) return 0;
    // Compared while still unsigned: a number above the int64_t range would otherwise turn
    // negative and slip under the cap.
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      return u > 100000 ? 100000 : static_cast<int64_t>(u);
    }
    const int64_t i = v->get<int64_t>();
    return i > 100000 ? 100000 : i;
  };
  m.cols = intOf("cols");
  m.rows = intOf("rows");
  return m;
}

}  // namespace

std::string sshReadyMessage(const std::string& entryId) {
  base::Json j = base::Json::object();  // std::map keys: sorted
  j["connected"] = true;
  j["entry_id"] = entryId;
  j["type"] = "ready";
  return base::dumpJson(j) + "\n";
}

// ended_ gets the farthest time point there is, so a wait on it ends by cancel() and not by time
// passing.
ShellBridge::ShellBridge(WebSocket ws, std::shared_ptr<sshclient::Shell> shell, std::string entryId,
                         std::shared_ptr<SSHSessionManager> registry)
    : ws_(std::move(ws)),
      shell_(std::move(shell)),
      entryId_(std::move(entryId)),
      registry_(std::move(registry)),
      ended_(ws_.get_executor(), std::chrono::steady_clock::time_point::max()) {}

// cancel() reaches only waits already pending and leaves no mark for a later one.
void ShellBridge::signalEnd() { ended_.cancel(); }

// The flag is set first, then the cancel is posted, so the timer is touched on the websocket's
// executor alone. The captured pointer keeps the bridge alive until that handler has run.
void ShellBridge::dropForClosedSession() {
  dropped_ = true;
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->signalEnd(); });
}

// bytes is taken by value so that the buffer lives in this coroutine's frame until the write is
// done. False covers both a lock not gained in time and a failed write.
asio::awaitable<bool> ShellBridge::send(bool binary, std::string bytes, route::Deadline lockDeadline) {
  auto locking = writeLock_.lock(lockDeadline);
  const bool locked = co_await std::move(locking);
  if (!locked) co_return false;
  base::AsyncLockGuard guard(writeLock_);
  // Text or binary is a setting of the stream, not of the message, so it must be set while the
  // lock is held.
  ws_.binary(binary);
  auto writing = ws_.async_write(asio::buffer(bytes), kUseTuple);
  auto [ec, n] = co_await std::move(writing);
  co_return !ec;
}

asio::awaitable<void> ShellBridge::run() {
  auto self = shared_from_this();
  // A longer message makes the read fail, which ends the input pump and with it the bridge.
  ws_.read_message_max(kSSHTerminalReadLimit);
  const std::string ready = sshReadyMessage(entryId_);
  const route::Deadline none;
  auto greeting = send(false, ready, none);
  const bool greeted = co_await std::move(greeting);
  if (!greeted) {
    // Nothing was said: close without a close message.
    shell_->close();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    registry_->removeSocket(this);
    co_return;
  }
  // The pumps start only after the greeting was written, so no shell output can overtake the ready
  // line.
  const auto executor = ws_.get_executor();
  asio::co_spawn(executor, outputPump(self, sshclient::ChannelPipe::kStdout), asio::detached);
  asio::co_spawn(executor, outputPump(self, sshclient::ChannelPipe::kStderr), asio::detached);
  asio::co_spawn(executor, inputPump(self), asio::detached);
  // A drop during the greeting cancelled a timer nobody waited on yet; the flag keeps run() from
  // sleeping past it. A drop after this test is caught as well, since its posted cancel runs on
  // the strand once this coroutine is suspended.
  if (!dropped_) {
    auto waiting = ended_.async_wait(kUseTuple);
    co_await std::move(waiting);
  }
  co_await finish();
}

// Each chunk is sent before the next is read, so a slow page slows the reading. With both streams
// open outputsOpen_ is 2: the first to end leaves 1 and signals nothing, the second brings it to
// 0.
asio::awaitable<void> ShellBridge::outputPump([[maybe_unused]] std::shared_ptr<ShellBridge> self, int stream) {
  bool pageGone = false;
  try {
    while (true) {
      auto reading = shell_->read(stream, kSSHOutputChunk);
      auto got = co_await std::move(reading);
      if (!got || got->empty()) break;
      const route::Deadline none;
      auto sending = send(true, std::move(*got), none);
      const bool sent = co_await std::move(sending);
      if (!sent) {
        pageGone = true;
        break;
      }
    }
  } catch (...) {
    pageGone = true;
  }
  // The shell's end reaches both streams at once, while the other one may
  // still hold its last output for the page: the bridge ends when both are
  // read out, or at once when the page takes nothing more.
  if (--outputsOpen_ == 0 || pageGone) signalEnd();
}

asio::awaitable<void> ShellBridge::inputPump([[maybe_unused]] std::shared_ptr<ShellBridge> self) {
  try {
    beast::flat_buffer buffer;
    while (true) {
      // async_read appends to the buffer; without clearing, the next message would begin with the
      // bytes of the last one.
      buffer.clear();
      auto reading = ws_.async_read(buffer, kUseTuple);
      auto [ec, n] = co_await std::move(reading);
      if (ec) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      auto msg = decodePageMessage(text);
      if (!msg) continue;
      if (msg->type == "input") {
        auto writing = shell_->write(std::move(msg->data));
        auto wrote = co_await std::move(writing);
        if (!wrote) break;
      } else if (msg->type == "resize") {
        // Missing and malformed sizes arrive as 0 and are skipped without ending the bridge.
        if (msg->cols <= 0 || msg->rows <= 0) continue;
        auto resizing = shell_->resize(static_cast<int>(msg->cols), static_cast<int>(msg->rows));
        auto resized = co_await std::move(resizing);
        if (!resized) break;
      } else if (msg->type == "close") {
        break;
      }
    }
  } catch (...) {
  }
  signalEnd();
}

// The close message gets a bounded try; the shell and the socket are closed whether or not it
// succeeded.
asio::awaitable<void> ShellBridge::finish() {
  if (finished_) co_return;
  finished_ = true;
  // The registry's drop says so; an end of the bridge's own is a normal
  // close.
  const bool dropped = dropped_;
  const auto limit = dropped ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(500);
  // One deadline covers the lock and the handshake together: after 200 ms spent on the lock, a
  // normal close has 300 ms left.
  const route::Deadline deadline = route::deadlineIn(limit);
  try {
    auto locking = writeLock_.lock(deadline);
    const bool locked = co_await std::move(locking);
    if (locked) {
      base::AsyncLockGuard guard(writeLock_);
      beast::websocket::close_reason reason(dropped ? beast::websocket::close_code::going_away
                                                    : beast::websocket::close_code::normal);
      if (dropped) reason.reason = "SSH session closed";
      beast::get_lowest_layer(ws_).expires_at(*deadline);
      auto closing = ws_.async_close(reason, kUseTuple);
      co_await std::move(closing);
    }
  } catch (...) {
  }
  shell_->close();
  // Errors are collected and ignored, as the peer may have closed first. Closing the socket also
  // ends a read the input pump still has pending.
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
  registry_->removeSocket(this);
}

}  // namespace tavix::gateway
