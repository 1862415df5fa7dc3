// One HTTP request and its answer, apart from the transport that carries
// them. Handlers see the parsed header, read the body on demand (with a limit
// of their choosing), collect answer headers and write one answer, or take
// the connection over for a websocket.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Every layer above the transport names Asio and Beast the same way.
namespace tavix {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace tavix

namespace tavix::http {

inline constexpr base::ErrorKind kErrBodyTooLarge{"http: request body too large"};

class Exchange {
 public:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;

  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::string host, std::string path,
           std::string rawQuery, bool tls);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- the request ---
  const beast::http::request_header<>& header() const { return parser_.get().base(); }
  std::string_view method() const { return header().method_string(); }
  std::string_view target() const { return header().target(); }
  // The host the request names: the absolute-form authority, else Host.
  const std::string& host() const { return host_; }
  // The decoded path and the raw query text (without "?").
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  bool tls() const { return tls_; }
  std::string_view scheme() const { return tls_ ? "https" : "http"; }
  // A header's value, trimmed of nothing; empty when absent.
  std::string_view headerValue(std::string_view name) const;
  // The value of the first cookie with this name.
  std::optional<std::string> cookie(std::string_view name) const;
  // Every cookie of this name, in the order sent. Any page of the parent
  // site can plant one of the same name that the browser sends first, so a
  // check looks at all of them.
  std::vector<std::string> cookies(std::string_view name) const;
  bool isWebSocketUpgrade() const;

  // Set by the transport: a body read that gets no byte for this long ends
  // the request (and the connection). `waiting`, when given, is true while
  // a body read waits for the page.
  void setBodyIdleLimit(std::chrono::milliseconds limit, std::atomic<bool>* waiting = nullptr) {
    bodyIdle_ = limit;
    waitingBody_ = waiting;
  }

  // Caps what readBody and readSome hand out; reading past it fails with
  // kErrBodyTooLarge. No cap until one is set.
  void setBodyLimit(std::size_t limit) { bodyLimit_ = limit; }
  const std::optional<std::size_t>& bodyLimit() const { return bodyLimit_; }
  // Reads the whole (remaining) body within the limit.
  asio::awaitable<base::Result<std::string>> readBody();
  // Reads the next piece of the body into `into`; 0 once the body has ended.
  asio::awaitable<base::Result<std::size_t>> readSome(asio::mutable_buffer into);
  bool bodyComplete() const { return parser_.is_done(); }

  // --- the answer ---
  beast::http::fields& responseHeaders() { return responseHeaders_; }
  asio::awaitable<void> reply(beast::http::status status, std::string body);
  // Go's plain-text error answer: the text and a line feed.
  asio::awaitable<void> replyText(beast::http::status status, std::string_view text);
  bool responded() const { return responded_; }

  // A streamed answer: the collected headers and the status, then the body
  // in pieces as they come. Without a known length HTTP/1.1 peers get
  // chunked framing and HTTP/1.0 peers a body that ends with the connection.
  asio::awaitable<base::Status> beginStream(beast::http::status status, std::optional<std::uint64_t> contentLength);
  asio::awaitable<base::Status> writeBody(asio::const_buffer piece);
  // The next `size` bytes of the body from an open file, starting at
  // `offset`, sent by the kernel from the file to the socket; for an answer
  // begun with its length.
  asio::awaitable<base::Status> writeFile(int fd, std::uint64_t offset, std::uint64_t size);
  asio::awaitable<base::Status> endStream();

  // The connection stays open after the answer only when this holds.
  bool keepAlive() const;
  void closeAfterReply() { forceClose_ = true; }

  // --- websocket take-over: the caller owns stream and buffer afterwards ---
  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  void markTakenOver() { takenOver_ = true; }

  // The page's IP address; the listener hands over the one it accepted,
  // otherwise the socket is asked once.
  const std::string& clientAddress();
  void setClientAddress(std::string address) { clientAddress_ = std::move(address); }
  bool takenOver() const { return takenOver_; }

 private:
  asio::awaitable<base::Status> sendContinueIfAsked();
  // One read of body bytes into the parser's buffer, within the idle limit.
  asio::awaitable<beast::error_code> readBodyPiece();
  // Hands the collected headers to an answer about to be written.
  void takeResponseHeaders(beast::http::fields& into);

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::string host_;
  std::string path_;
  std::string rawQuery_;
  bool tls_;
  std::optional<std::string> clientAddress_;
  std::optional<std::size_t> bodyLimit_;
  std::optional<std::chrono::milliseconds> bodyIdle_;
  std::atomic<bool>* waitingBody_ = nullptr;
  std::size_t bodyRead_ = 0;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
  beast::http::fields responseHeaders_;
  bool responded_ = false;
  bool forceClose_ = false;
  bool takenOver_ = false;

  struct Streamed;
  std::unique_ptr<Streamed> streamed_;
};

}  // namespace tavix::http
