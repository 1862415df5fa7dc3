/*
 * Answers the page's upgrade request and then relays raw bytes between two connections. The 101
 * goes out first, followed by bytes either side had already sent, and only then do the two copy
 * loops start, so each direction keeps its byte order. Errors are not reported to the caller: a
 * failed read or write just ends the tunnel, and both connections are closed.
 */
#include "http/websocket_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace tavix::http {
namespace {

// Errors arrive as a value in the result tuple rather than as exceptions, so a broken connection
// ends a loop quietly and the closing code still runs.
constexpr auto kPumpTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPiece = 32 * 1024;

asio::awaitable<void> pageToRemote(asio::ip::tcp::socket& page, linkclient::Connection& remote) {
  std::vector<char> buf(kPiece);
  for (;;) {
    auto [rec, n] = co_await page.async_read_some(asio::buffer(buf), kPumpTuple);
    if (rec || n == 0) co_return;
    // async_write returns only after all n bytes are written or an error occurs, so buf can be
    // reused for the next read.
    auto [wec, w] = co_await remote.visit(
        [&](auto& stream) { return asio::async_write(stream, asio::buffer(buf.data(), n), kPumpTuple); });
    if (wec) co_return;
  }
}

asio::awaitable<void> remoteToPage(linkclient::Connection& remote, asio::ip::tcp::socket& page) {
  std::vector<char> buf(kPiece);
  for (;;) {
    auto [rec, n] =
        co_await remote.visit([&](auto& stream) { return stream.async_read_some(asio::buffer(buf), kPumpTuple); });
    if (rec || n == 0) co_return;
    auto [wec, w] = co_await asio::async_write(page, asio::buffer(buf.data(), n), kPumpTuple);
    if (wec) co_return;
  }
}

}  // namespace

asio::awaitable<void> tunnelWebSocket(Exchange& ex, const beast::http::fields& header,
                                      std::unique_ptr<linkclient::Connection> upstream) {
  using namespace asio::experimental::awaitable_operators;
  ex.markTakenOver();
  auto& page = ex.stream().socket();

  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  std::string protocol = "websocket";
  for (const auto& f : header) {
    if (f.name() == beast::http::field::connection) continue;
    if (f.name() == beast::http::field::upgrade) {
      // The remote's own Upgrade value is kept for the pair written at the end, so that neither
      // header appears twice.
      protocol = std::string(f.value());
      continue;
    }
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  head += "Connection: Upgrade\r\nUpgrade: " + protocol + "\r\n\r\n";
  // Frames the remote sent in the same packets as its answer were read
  // along with it; they go to the page right behind the 101.
  auto& remoteAhead = upstream->buffer();
  head.append(static_cast<const char*>(remoteAhead.data().data()), remoteAhead.size());
  remoteAhead.consume(remoteAhead.size());

  beast::error_code ignored;
  auto [hec, hn] = co_await asio::async_write(page, asio::buffer(head), kPumpTuple);
  if (!hec) {
    // Likewise the page's first frames, read along with its request.
    auto& pageAhead = ex.buffer();
    bool ok = true;
    if (pageAhead.size() > 0) {
      auto [ec, n] = co_await upstream->visit(
          [&](auto& stream) { return asio::async_write(stream, pageAhead.data(), kPumpTuple); });
      pageAhead.consume(pageAhead.size());
      ok = !ec;
    }
    // The operator waits for whichever loop ends first and cancels the other, so neither still
    // uses the sockets when they are closed below.
    if (ok) co_await (pageToRemote(page, *upstream) || remoteToPage(*upstream, page));
  }
  upstream->close();
  page.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  page.close(ignored);
}

}  // namespace tavix::http
