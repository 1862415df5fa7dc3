// The request body as a handler asks for it: within a limit of its choosing,
// with "100 Continue" sent before the first read, and a read that stalls
// ending the request.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

// Every layer above the transport names Asio and Beast the same way.
namespace tavix {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace tavix

namespace tavix::http {

inline constexpr base::ErrorKind kErrBodyTooLarge{"http: request body too large"};

class BodyReader {
 public:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;

  BodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Set by the transport: a read that gets no byte for this long ends the
  // request (and the connection). `waiting`, when given, is true while a
  // read waits for the page.
  void setIdleLimit(std::chrono::milliseconds limit, std::atomic<bool>* waiting = nullptr) {
    idle_ = limit;
    waiting_ = waiting;
  }
  // Caps what read and readSome hand out; reading past it fails with
  // kErrBodyTooLarge. No cap until one is set.
  void setLimit(std::size_t limit) { limit_ = limit; }
  const std::optional<std::size_t>& limit() const { return limit_; }

  // Reads the whole (remaining) body within the limit.
  asio::awaitable<base::Result<std::string>> read();
  // Reads the next piece of the body into `into`; 0 once the body has ended.
  asio::awaitable<base::Result<std::size_t>> readSome(asio::mutable_buffer into);
  bool complete() const { return parser_.is_done(); }
  // A read failed or broke the limit: what is left of the body is unknown,
  // so the connection cannot carry another request.
  bool failed() const { return failed_; }

 private:
  asio::awaitable<base::Status> sendContinueIfAsked();
  // One read of body bytes into the parser's buffer, within the idle limit.
  asio::awaitable<beast::error_code> readPiece();

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<std::size_t> limit_;
  std::optional<std::chrono::milliseconds> idle_;
  std::atomic<bool>* waiting_ = nullptr;
  std::size_t read_ = 0;
  bool continueSent_ = false;
  bool failed_ = false;
};

}  // namespace tavix::http
