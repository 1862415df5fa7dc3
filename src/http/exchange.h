// One HTTP request and its answer, apart from the transport that carries
// them. Handlers see the parsed header, read the body on demand through
// body() (with a limit of their choosing), collect answer headers and write
// one answer, or take the connection over for a websocket. Reading helpers
// of the header are in request_headers.h, the plain-text answer in
// reply_text.h.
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
#include "http/body_reader.h"

namespace tavix::http {

class Exchange {
 public:
  using Parser = BodyReader::Parser;

  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::string host, std::string path,
           std::string rawQuery, bool tls);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- the request ---
  const beast::http::request_header<>& header() const { return parser_.get().base(); }
  // The host the request names: the absolute-form authority, else Host.
  const std::string& host() const { return host_; }
  // The decoded path and the raw query text (without "?").
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  bool tls() const { return tls_; }
  BodyReader& body() { return body_; }

  // --- the answer ---
  beast::http::fields& responseHeaders() { return responseHeaders_; }
  asio::awaitable<void> reply(beast::http::status status, std::string body);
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
  BodyReader body_;
  beast::http::fields responseHeaders_;
  bool responded_ = false;
  bool forceClose_ = false;
  bool takenOver_ = false;

  struct Streamed;
  std::unique_ptr<Streamed> streamed_;
};

}  // namespace tavix::http
