#include "gateway/workspace/terminal/terminal_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>

#include "linkclient/websocket_terminal_socket.h"
#include "route/bounded_io.h"

namespace tavix::gateway {

namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The page's side: a server websocket over the connection the listener
// accepted. The connection stays the listener's; this only closes it.
class PageSocket final : public linkclient::WebSocketTerminalSocket<asio::ip::tcp::socket> {
 public:
  explicit PageSocket(asio::ip::tcp::socket& socket) : WebSocketTerminalSocket(socket), socket_(socket) {}
  ~PageSocket() override { closeConnection(); }

  void closeConnection() override {
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket& socket_;
};

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<linkclient::TerminalSocket>>> acceptPageWebSocket(
    http::Exchange& ex, std::chrono::milliseconds handshakeLimit) {
  ex.markTakenOver();
  auto page = std::make_unique<PageSocket>(ex.stream().socket());
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = handshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  page->ws().set_option(limits);
  beast::http::request<beast::http::empty_body> request;
  static_cast<beast::http::request_header<>&>(request) = ex.header();
  auto [ec] = co_await page->ws().async_accept(request, kTuple);
  if (ec) {
    page->closeConnection();
    co_return base::failMsg("websocket upgrade: " + linkclient::webSocketErrorText(ec));
  }
  co_return std::unique_ptr<linkclient::TerminalSocket>(std::move(page));
}

asio::awaitable<void> closeWithin(linkclient::TerminalSocket& socket, uint16_t code, std::string reason,
                                  std::chrono::milliseconds limit) {
  // The deadline of the close itself may not reach an operation that
  // ignores cancellation; cutting the connection ends it for certain.
  asio::steady_timer guard(co_await asio::this_coro::executor, limit + std::chrono::milliseconds(50));
  auto over = std::make_shared<bool>(false);
  guard.async_wait([&socket, over](boost::system::error_code ec) {
    if (!ec && !*over) socket.closeConnection();
  });
  try {
    (void)co_await socket.sendClose(code, std::move(reason), route::deadlineIn(limit));
  } catch (...) {
  }
  *over = true;
  guard.cancel();
}

TerminalRelay::TerminalRelay(asio::any_io_executor executor, std::unique_ptr<linkclient::TerminalSocket> page,
                             std::unique_ptr<linkclient::TerminalSocket> remote)
    : executor_(std::move(executor)), page_(std::move(page)), remote_(std::move(remote)), wake_(executor_) {}

void TerminalRelay::signal() { wake_.cancel(); }

asio::awaitable<void> TerminalRelay::waitUntil(const std::function<bool()>& done) {
  while (!done()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake_.async_wait(kTuple);
  }
}

asio::awaitable<void> TerminalRelay::pump(linkclient::TerminalSocket& from, linkclient::TerminalSocket& to) {
  try {
    for (;;) {
      auto message = co_await from.read();
      if (!message) break;
      if (!co_await to.write(message->data, message->binary)) break;
    }
  } catch (...) {
  }
  ++pumpsEnded_;
  signal();
}

asio::awaitable<void> TerminalRelay::run() {
  page_->setReadLimit(kTerminalMessageLimit);
  remote_->setReadLimit(kTerminalMessageLimit);
  auto self = shared_from_this();
  asio::co_spawn(executor_, pump(*page_, *remote_), asio::detached);
  asio::co_spawn(executor_, pump(*remote_, *page_), asio::detached);

  co_await waitUntil([this] { return pumpsEnded_ >= 1; });
  // A close that came from outside has told the page already.
  if (!pageClosing_) {
    pageClosing_ = true;
    co_await closeWithin(*page_, 1000, "", kRelayCloseWait);
  }
  co_await closeWithin(*remote_, 1000, "", kRelayCloseWait);
  remote_->closeConnection();
  page_->closeConnection();

  // The other pump, and any close from outside, end on the closed
  // connections; only then may the sockets go.
  co_await waitUntil([this] { return pumpsEnded_ == 2 && outsideClosers_ == 0; });
  finished_ = true;
  page_.reset();
  remote_.reset();
}

void TerminalRelay::closePage(uint16_t code, std::string reason, std::chrono::milliseconds limit) {
  // The caller's reference may be the last: the frame keeps the relay
  // alive from its creation, not from its first step on the executor.
  asio::co_spawn(executor_, closeFromOutside(shared_from_this(), code, std::move(reason), limit), asio::detached);
}

asio::awaitable<void> TerminalRelay::closeFromOutside([[maybe_unused]] std::shared_ptr<TerminalRelay> self,
                                                      uint16_t code, std::string reason,
                                                      std::chrono::milliseconds limit) {
  if (finished_ || pageClosing_ || !page_) co_return;
  pageClosing_ = true;
  ++outsideClosers_;
  co_await closeWithin(*page_, code, std::move(reason), limit);
  page_->closeConnection();
  --outsideClosers_;
  signal();
}

}  // namespace tavix::gateway
