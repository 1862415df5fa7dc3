// The reverse proxy's side toward the remote: its own pool of kept-alive
// connections, opened through the session client's transport (the route's
// dialer and our TLS check), and one exchange at a time per connection with
// the request body streamed in and the answer's body streamed out.
//
// The API client's transport holds request bodies whole and bounds every
// request in time; a proxied upload of any size and an event stream that
// lasts all day need neither, so the proxy speaks HTTP/1.1 itself here and
// borrows only the dialing and the TLS check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "linkclient/connection_pool.h"
#include "linkclient/http_url.h"
#include "linkclient/response_io.h"
#include "linkclient/transport.h"

namespace tavix::gateway {

namespace beast = boost::beast;

namespace asio = boost::asio;

struct UpstreamLimits {
  // Kept-alive connections waiting for the next request, and how long.
  size_t maxIdle = 8;
  std::chrono::milliseconds idleTimeout{60000};
  size_t maxHeaderBytes = 1 << 20;
};

// The head of a request as it goes to the remote, and how its body is framed.
struct UpstreamRequest {
  enum class Body { None, Length, Chunked };
  std::string method;
  linkclient::HttpUrl url;
  beast::http::fields headers;  // "Host" is written from the URL
  Body body = Body::None;
  uint64_t length = 0;  // for Body::Length
};

// Hands out the request body piece by piece; 0 at its end.
using UpstreamBodySource = std::function<asio::awaitable<base::Result<size_t>>(asio::mutable_buffer)>;

// An answer whose head has been read. The connection goes back to the pool
// only when the body was read to its end on a kept-alive connection; every
// other way out closes it.
class UpstreamResponse {
 public:
  UpstreamResponse(std::weak_ptr<linkclient::ConnectionPool> pool, std::unique_ptr<linkclient::Connection> conn,
                   std::unique_ptr<linkclient::ResponseParser> parser, bool head);
  ~UpstreamResponse();
  UpstreamResponse(const UpstreamResponse&) = delete;
  UpstreamResponse& operator=(const UpstreamResponse&) = delete;

  unsigned status() const { return parser_->get().result_int(); }
  const beast::http::fields& headers() const { return parser_->get().base(); }
  beast::http::fields& mutableHeaders() { return parser_->get().base(); }
  // The declared length of the body; none for chunked or close-delimited.
  std::optional<uint64_t> contentLength() const;
  // False for answers to HEAD and for 1xx, 204 and 304.
  bool hasBody() const { return hasBody_; }
  bool bodyDone() const { return parser_->bodyDone(); }

  // Body bytes into buf; 0 at the end.
  asio::awaitable<base::Result<size_t>> read(asio::mutable_buffer buf);
  // Reads until the body ends or more than `limit` bytes arrived; *more
  // tells which.
  asio::awaitable<base::Result<std::string>> readUpTo(size_t limit, bool* more);

  // Closes the connection now; pending reads end with an error.
  void abort();
  // After a 101 answer: the connection, with the bytes read past the head
  // still in its buffer().
  std::unique_ptr<linkclient::Connection> detach() { return std::move(conn_); }
  linkclient::Connection* connection() { return conn_.get(); }

 private:
  std::weak_ptr<linkclient::ConnectionPool> pool_;
  std::unique_ptr<linkclient::Connection> conn_;
  std::unique_ptr<linkclient::ResponseParser> parser_;
  bool hasBody_;
};

class ProxyUpstream {
 public:
  ProxyUpstream(std::shared_ptr<linkclient::Transport> transport, UpstreamLimits limits);
  ~ProxyUpstream();
  ProxyUpstream(const ProxyUpstream&) = delete;
  ProxyUpstream& operator=(const ProxyUpstream&) = delete;

  // Sends the head and the body (when the request has one) and reads the
  // answer's head, skipping interim 1xx answers other than 101. A kept-alive
  // connection that the remote closed meanwhile is replaced once, as long
  // as no body byte was taken from the source.
  asio::awaitable<base::Result<std::unique_ptr<UpstreamResponse>>> send(const UpstreamRequest& request,
                                                                        UpstreamBodySource body);

  // A connection of the proxy's own (pooled when `pooled`).
  asio::awaitable<base::Result<std::unique_ptr<linkclient::Connection>>> acquire(const linkclient::HttpUrl& url,
                                                                                 bool pooled);
  void release(std::unique_ptr<linkclient::Connection> conn);
  void closeIdle();
  size_t idleCount() const;

 private:
  std::shared_ptr<linkclient::Transport> transport_;
  UpstreamLimits limits_;
  std::shared_ptr<linkclient::ConnectionPool> pool_;
};

}  // namespace tavix::gateway
