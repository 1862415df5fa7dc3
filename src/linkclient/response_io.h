// Reading an answer over one Connection, the same for the transport and the
// reverse proxy's upstream: the head (telling a kept-alive connection that
// the remote dropped meanwhile from a real failure), the body piece by piece,
// and the texts those failures read as.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "linkclient/transport.h"

namespace tavix::linkclient {

// Beast keeps the size of a header field in 16 bits and throws
// std::length_error for a longer name or value, from inside a read on the
// network thread. A field longer than this, in the head or in a chunked
// answer's trailer, ends the read as a malformed answer instead.
inline constexpr size_t kMaxHeaderFieldBytes = 65533;

// An answer's parser that refuses, as error values, what Beast would throw
// on or hold without end: oversized fields, and (through the connection's
// buffer, see readResponseBody) endless chunk lines and trailers.
class ResponseParser final : public http::response_parser<http::buffer_body> {
 public:
  explicit ResponseParser(size_t headerLimit);
  size_t headerLimit() const { return headerLimit_; }
  // The whole body has been read, by the parser or past it.
  bool bodyDone() const { return is_done() || (direct_ && directLeft_ == 0); }
  // A body of declared length whose bytes are no longer buffered ahead is
  // read from the socket straight into the reader's buffer, past the
  // parser: no second buffer of the reader's size per answer, and no copy.
  bool readsDirect() const { return direct_; }
  void startDirect(uint64_t left) {
    direct_ = true;
    directLeft_ = left;
  }
  uint64_t directLeft() const { return directLeft_; }
  void tookDirect(size_t n) { directLeft_ -= std::min<uint64_t>(n, directLeft_); }
  // Bytes that came after the body in the same read: the connection may
  // not carry another answer.
  void markStray() { stray_ = true; }
  bool strayAfterBody() const { return stray_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     boost::system::error_code& ec) override;

  size_t headerLimit_;
  bool direct_ = false;
  bool stray_ = false;
  uint64_t directLeft_ = 0;
};

// Methods that may go out again on a fresh connection.
bool replayableMethod(std::string_view method);

// An I/O failure after `n` bytes: "context canceled" when cancelled, "EOF"
// or "unexpected EOF" for a TLS stream cut short, else route::ioErrorText.
std::string exchangeIoText(const boost::system::error_code& ec, size_t n);

// A parser for an answer's head of at most maxHeaderBytes and a body of any
// size; the answer to HEAD has no body.
std::unique_ptr<ResponseParser> newResponseParser(size_t maxHeaderBytes, bool head);

struct HeadReadFailure {
  boost::system::error_code ec;
  size_t bytes = 0;
  bool nothing = false;  // not one byte of an answer arrived

  // The remote closed the connection without answering, as it does with a
  // kept-alive connection it dropped while the connection waited.
  bool closedUnanswered() const;
  // "EOF" / "unexpected EOF", a malformed answer, or the I/O failure.
  std::string text() const;
};

// Reads the answer's head into parser, bounded by the deadline when there
// is one. The connection is left open either way.
boost::asio::awaitable<std::optional<HeadReadFailure>> readResponseHead(Connection& conn, ResponseParser& parser,
                                                                        route::Deadline deadline);

// Body bytes into buf; 0 at the end of the body. Bytes the parser has not
// taken yet (a chunk line, the trailer) are bounded by the header limit. A
// failure closes and drops conn; a deadline that ran out reads as timeoutText when one is given.
boost::asio::awaitable<base::Result<size_t>> readResponseBody(std::unique_ptr<Connection>& conn, ResponseParser& parser,
                                                              boost::asio::mutable_buffer buf, route::Deadline deadline,
                                                              std::string_view timeoutText = {});

// Whether the connection may carry another exchange: the answer was read to
// its end on a kept-alive connection, was no upgrade, and nothing followed.
bool reusableAfter(const ResponseParser& parser, Connection& conn);

// A body's reader: bytes into the buffer, 0 at the end.
using BodyReader = std::function<boost::asio::awaitable<base::Result<size_t>>(boost::asio::mutable_buffer)>;

// Reads in pieces of `piece` bytes until the body ends or more than `limit`
// bytes arrived; *more (when given) tells which, and the text then holds
// limit + 1 bytes. `expected` bytes are reserved up front.
boost::asio::awaitable<base::Result<std::string>> readBodyUpTo(BodyReader read, size_t limit, bool* more, size_t piece,
                                                               size_t expected = 0);

}  // namespace tavix::linkclient
