/*
 * Runs a streaming handler behind a loopback server and checks what a client sees on the wire. The
 * request path picks the handler's answer: a byte count and sum of an upload, a stream of declared
 * length, or a stream without one. The tests cover pieces arriving while the answer is still being
 * made, several answers in a row on one connection, and an upload far larger than the handler's
 * buffer.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http_fixture.h"
#include "http/reply_text.h"

namespace tavix::http {
namespace {

using testing::RawClient;

// Streams three pieces with pauses, or counts an uploaded body piece by
// piece, depending on the path.
class StreamHandler : public http::HttpHandler {
 public:
  asio::awaitable<void> serveHttp(http::Exchange& ex) override {
    if (ex.path() == "/upload") {
      std::vector<char> buf(64 * 1024);
      uint64_t total = 0, sum = 0;
      for (;;) {
        auto n = co_await ex.body().readSome(asio::buffer(buf));
        if (!n) {
          co_await http::replyText(ex, beast::http::status::bad_request, n.error().message());
          co_return;
        }
        // Zero bytes without an error marks the end of the body; a broken upload takes the error
        // branch above.
        if (*n == 0) break;
        total += *n;
        // Plain char may be signed, and bytes above 127 would then lower the sum; the client's
        // side casts the same way.
        for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      }
      co_await http::replyText(ex, beast::http::status::ok, std::to_string(total) + " " + std::to_string(sum));
      co_return;
    }
    ex.responseHeaders().set(beast::http::field::content_type, "text/event-stream");
    std::optional<uint64_t> length;
    // Three pieces of three bytes each. Without a length an HTTP/1.1 answer goes out chunked.
    if (ex.path() == "/sized") length = 9;
    if (!co_await ex.beginStream(beast::http::status::ok, length)) co_return;
    for (const char* piece : {"one", "two", "six"}) {
      if (!co_await ex.writeBody(asio::buffer(std::string_view(piece)))) co_return;
      // The pause follows each piece, the last one included, so the end of the stream also comes
      // 150 ms after "six".
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ex.endStream();
  }
};

TEST(ExchangeStream, PiecesArriveBeforeTheAnswerEnds) {
  testing::HandlerServer<StreamHandler> s;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  const std::string req = "GET /events HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::buffer_body> parser;
  beast::http::read_header(sock, buf, parser);
  EXPECT_TRUE(parser.chunked());
  char piece[16];
  parser.get().body().data = piece;
  // The parser writes into the caller's array and lowers size to the room left. After "one" 13 of
  // 16 bytes are left, so 16 - 13 = 3 have arrived.
  parser.get().body().size = sizeof piece;
  beast::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  beast::http::read_some(sock, buf, parser, ec);
  // One read may yield only framing and no body bytes, so reading goes on until the first body
  // byte is there.
  while (sizeof piece - parser.get().body().size == 0 && !parser.is_done())
    beast::http::read_some(sock, buf, parser, ec);
  // The first piece is readable while the handler still sleeps before the
  // second (the whole answer takes 450 ms).
  EXPECT_EQ(std::string(piece, sizeof piece - parser.get().body().size), "one");
  EXPECT_FALSE(parser.is_done());
  (void)start;
}

TEST(ExchangeStream, SizedAndHeadAnswersKeepTheConnectionInStep) {
  testing::HandlerServer<StreamHandler> s;
  // All the requests share this connection, so a stray or missing byte in one answer would spoil
  // the parsing of the next.
  RawClient c(s.port());
  auto sized = c.roundTrip("GET /sized HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(sized.msg.body(), "onetwosix");
  EXPECT_EQ(sized.header("Content-Length"), "9");
  // The answer to HEAD has headers but no body; the flag keeps the parser from waiting for one.
  auto head = c.roundTrip("HEAD /events HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  auto chunked = c.roundTrip("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(chunked.msg.body(), "onetwosix");
  // HTTP/1.0 knows no chunked coding and by default closes after the answer, so this request comes
  // last.
  auto old = c.roundTrip("GET /events HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(old.msg.body(), "onetwosix");
}

TEST(ExchangeStream, LargeUploadIsReadPieceByPiece) {
  testing::HandlerServer<StreamHandler> s;
  const size_t size = 50 * 1024 * 1024;
  std::string body(size, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    // Values run from 0 to 250 and differ from byte to byte, for example 28 at index 9 (279 %
    // 251), so a lost or repeated piece shows in the total or the sum.
    body[i] = static_cast<char>(i * 31 % 251);
    sum += static_cast<unsigned char>(body[i]);
  }
  // Connected only now: on a loaded machine making the body can outlast the
  // listener's wait for a new connection's first bytes.
  RawClient c(s.port());
  auto r =
      c.roundTrip("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  // The newline at the end is added by replyText, not by the handler.
  EXPECT_EQ(r.msg.body(), std::to_string(size) + " " + std::to_string(sum) + "\n");
}

}  // namespace
}  // namespace tavix::http
