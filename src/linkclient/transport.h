// The pooled HTTP/1.1 transport toward one remote instance: connections come
// from the route's dialer, TLS connections are checked by our own
// certificate check, and kept-alive connections wait in a pool (per origin,
// a bounded number, closed after an idle time). The API client, the reverse
// proxy (on a clone with its own pool) and the terminal websocket dial use
// it. HTTP/2 is not spoken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "linkclient/client_limits.h"
#include "linkclient/http_url.h"
#include "linkclient/tls_check.h"
#include "route/dialer.h"

namespace tavix::linkclient {

namespace http = boost::beast::http;
using TlsStream = boost::asio::ssl::stream<route::Conn>;

// One open connection, plain or TLS, with the bytes read ahead of the
// current message.
class Connection {
 public:
  Connection(std::string key, route::Conn socket);
  Connection(std::string key, std::unique_ptr<TlsStream> stream, std::shared_ptr<boost::asio::ssl::context> ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& key() const { return key_; }
  bool isTls() const { return tls_ != nullptr; }
  route::Conn& socket();
  TlsStream* tls() { return tls_.get(); }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  void close();

  // Calls f with the stream to read and write (TlsStream& or route::Conn&).
  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

  bool reused = false;
  std::chrono::steady_clock::time_point idleSince{};

 private:
  std::string key_;
  std::optional<route::Conn> plain_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;  // outlives the stream
  std::unique_ptr<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
};

struct OutgoingRequest {
  std::string method;
  HttpUrl url;
  http::fields headers;  // "Host" is set from the URL
  std::optional<std::string> body;
};

class ConnectionPool;
class ResponseParser;

// An answer whose header has been read; the body is read on demand. The
// connection goes back to the pool only when the body was read to its end on
// a keep-alive connection; every other path closes it.
class Response {
 public:
  Response(std::weak_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn, std::unique_ptr<ResponseParser> parser,
           route::Deadline deadline);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  unsigned status() const;
  const http::fields& headers() const;
  std::string_view header(http::field f) const;
  std::string_view header(std::string_view name) const;
  bool bodyDone() const;

  // Body bytes into buf; 0 at the end. Without a deadline the request's own
  // (the client's overall limit) applies.
  boost::asio::awaitable<base::Result<size_t>> read(boost::asio::mutable_buffer buf, route::Deadline deadline = {});
  // The body up to `limit` bytes; *more is set when the body holds more.
  boost::asio::awaitable<base::Result<std::string>> readUpTo(size_t limit, bool* more, route::Deadline deadline = {});

  // Ends the exchange (see above). Called by the destructor too.
  void release();
  // After a 101 answer: the connection, its read-ahead bytes in buffer().
  std::unique_ptr<Connection> detach();

  route::Deadline deadline() const { return deadline_; }
  void setDeadline(route::Deadline d) { deadline_ = d; }

 private:
  std::weak_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<ResponseParser> parser_;
  route::Deadline deadline_;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  struct Settings {
    route::Dialer dialer;   // empty: a direct dialer with limits.directConnect
    PeerIdentity identity;  // whom every TLS connection must reach
    TlsEnv tlsEnv;
    TransportLimits limits;
  };

  static base::Result<std::shared_ptr<Transport>> create(Settings settings);
  ~Transport();

  // Same dialer, TLS settings and check; limits changed by `adjust`; a pool
  // of its own.
  base::Result<std::shared_ptr<Transport>> clone(const std::function<void(Settings&)>& adjust = {}) const;

  // Sends one request and reads the answer's header. A kept-alive connection
  // that turns out to be closed by the server is replaced once, for requests
  // that may safely be sent again.
  boost::asio::awaitable<base::Result<std::unique_ptr<Response>>> roundTrip(const OutgoingRequest& request,
                                                                            route::Deadline deadline);

  // A new connection outside the pool (dial, and the TLS handshake with our
  // check for https), through `dialer` or, when it is empty, the transport's.
  boost::asio::awaitable<base::Result<std::unique_ptr<Connection>>> connect(const HttpUrl& url,
                                                                            route::Deadline deadline,
                                                                            route::Dialer dialer = {});

  void closeIdleConnections();
  size_t idleConnections() const;
  const Settings& settings() const { return settings_; }

 private:
  Transport(Settings settings, std::shared_ptr<boost::asio::ssl::context> ctx);
  boost::asio::awaitable<base::Result<std::unique_ptr<Response>>> exchange(std::unique_ptr<Connection> conn,
                                                                           const OutgoingRequest& request,
                                                                           route::Deadline deadline, bool* retryable);

  Settings settings_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace tavix::linkclient
