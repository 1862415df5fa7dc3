#include "linkclient/response_io.h"

#include <openssl/ssl.h>
#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>

#include "route/bounded_io.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
using boost::system::error_code;

bool replayableMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::string exchangeIoText(const error_code& ec, size_t n) {
  if (ec == asio::error::operation_aborted) return "context canceled";
  if (ec == asio::ssl::error::stream_truncated) return n == 0 ? "EOF" : "unexpected EOF";
  return route::ioErrorText(ec, n);
}

ResponseParser::ResponseParser(size_t headerLimit) : headerLimit_(headerLimit) {
  header_limit(static_cast<uint32_t>(headerLimit));
}

void ResponseParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                   boost::beast::string_view value, error_code& ec) {
  if (nameText.size() > kMaxHeaderFieldBytes || value.size() > kMaxHeaderFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

std::unique_ptr<ResponseParser> newResponseParser(size_t maxHeaderBytes, bool head) {
  auto parser = std::make_unique<ResponseParser>(maxHeaderBytes);
  parser->body_limit(boost::none);
  if (head) parser->skip(true);
  return parser;
}

bool HeadReadFailure::closedUnanswered() const {
  return nothing && (ec == asio::error::eof || ec == http::error::end_of_stream ||
                     ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
}

std::string HeadReadFailure::text() const {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return nothing ? "EOF" : "unexpected EOF";
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
    return "malformed HTTP response: " + ec.message();
  return exchangeIoText(ec, bytes);
}

asio::awaitable<std::optional<HeadReadFailure>> readResponseHead(Connection& conn, ResponseParser& parser,
                                                                 route::Deadline deadline) {
  auto [ec, n] = co_await conn.visit([&](auto& stream) {
    return route::withDeadline(http::async_read_header(stream, conn.buffer(), parser, asio::deferred), deadline);
  });
  if (!ec) co_return std::nullopt;
  co_return HeadReadFailure{ec, n, n == 0 && conn.buffer().size() == 0};
}

namespace {

// After a failed body read: the connection goes, and the error says how.
base::Error bodyReadFailure(std::unique_ptr<Connection>& conn, const error_code& ec, std::string_view timeoutText) {
  conn->close();
  conn.reset();
  if (!timeoutText.empty() && ec == asio::error::timed_out) return base::Error::msg(std::string(timeoutText));
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof)
    return base::Error::msg("unexpected EOF");
  return base::Error::msg(exchangeIoText(ec, 1));
}

}  // namespace

asio::awaitable<base::Result<size_t>> readResponseBody(std::unique_ptr<Connection>& conn, ResponseParser& parser,
                                                       asio::mutable_buffer buf, route::Deadline deadline,
                                                       std::string_view timeoutText) {
  if (parser.bodyDone() || buf.size() == 0) co_return size_t{0};
  auto& readAhead = conn->buffer();
  if (!parser.readsDirect() && parser.is_header_done() && !parser.chunked() && parser.content_length() &&
      readAhead.size() == 0) {
    parser.startDirect(parser.content_length_remaining().value_or(0));
  }
  if (parser.readsDirect()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), parser.directLeft()));
    auto [ec, n] = co_await conn->visit([&](auto& stream) {
      return route::withDeadline(stream.async_read_some(asio::buffer(buf.data(), want), asio::deferred), deadline);
    });
    // Bytes that arrived with an error are the body's all the same; the
    // error comes with the next read, which gets none.
    parser.tookDirect(n);
    // A plain connection's later bytes show when the pool takes it again; a
    // TLS layer may already hold them decrypted.
    if (parser.directLeft() == 0 && conn->isTls() && ::SSL_pending(conn->tls()->native_handle()) > 0)
      parser.markStray();
    if (n > 0) co_return n;
    co_return base::fail(bodyReadFailure(conn, ec ? ec : error_code(asio::error::eof), timeoutText));
  }
  auto& body = parser.get().body();
  // Beast reads no more than the free room of the connection's buffer,
  // which after a head is a few hundred bytes: a large body would then come
  // in pieces that small, one round through the loop each.
  // Beast waits for the end of a chunk line or trailer with no bound of its
  // own, growing the buffer as long as the remote sends; the buffer's limit
  // turns that into buffer_overflow.
  readAhead.max_size(std::max(parser.headerLimit(), readAhead.size() + buf.size()));
  if (readAhead.capacity() - readAhead.size() < buf.size()) readAhead.reserve(readAhead.size() + buf.size());
  for (;;) {
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await conn->visit([&](auto& stream) {
      return route::withDeadline(http::async_read_some(stream, conn->buffer(), parser, asio::deferred), deadline);
    });
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) co_return base::fail(bodyReadFailure(conn, ec, timeoutText));
    if (got > 0 || parser.is_done()) co_return got;
  }
}

bool reusableAfter(const ResponseParser& parser, Connection& conn) {
  return parser.bodyDone() && !parser.strayAfterBody() && parser.keep_alive() && parser.get().result_int() != 101 &&
         conn.buffer().size() == 0;
}

asio::awaitable<base::Result<std::string>> readBodyUpTo(BodyReader read, size_t limit, bool* more, size_t piece,
                                                        size_t expected) {
  if (more) *more = false;
  std::string out;
  if (expected > 0) out.reserve(expected);
  // A body of known size needs a piece only one byte larger, to see its end.
  const size_t chunkSize = expected > 0 ? std::min(piece, expected + 1) : piece;
  const auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    const size_t want = std::min(chunkSize, limit + 1 - out.size());
    auto n = co_await read(asio::buffer(chunk.get(), want));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) break;
    out.append(chunk.get(), *n);
    if (out.size() > limit) {
      if (more) *more = true;
      break;
    }
  }
  co_return out;
}

}  // namespace tavix::linkclient
