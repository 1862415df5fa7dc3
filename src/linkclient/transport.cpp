/*
 * Sends HTTP/1.1 requests over pooled or newly opened connections. roundTrip() takes an idle
 * connection or calls connect(), which dials and, for a secure URL, runs the TLS handshake under a
 * PeerCheck. exchange() then writes the request, reads the response head and wraps the connection
 * in a Response, through which the caller reads the body. Releasing the Response puts the
 * connection back into the pool if it can carry another request, and closes it otherwise. A
 * connection has one owner at a time, passed along as a unique_ptr.
 */
#include "linkclient/transport.h"

#include <boost/asio/deferred.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "linkclient/connection_pool.h"
#include "linkclient/response_io.h"
#include "route/bounded_io.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// A phase's own limit and the caller's overall deadline get different texts, so that a timeout
// tells which of the two ran out.
constexpr std::string_view kTlsHandshakeTimeout = "TLS handshake timeout";
constexpr std::string_view kHeaderTimeout = "timeout awaiting response headers";
constexpr std::string_view kOverallHeaderTimeout = "Client.Timeout exceeded while awaiting headers";
constexpr std::string_view kOverallBodyTimeout = "Client.Timeout exceeded while reading body";

// Whether the later of two deadlines is the one that ran out; used to name
// the limit that ended an operation.
bool isEarlier(const route::Deadline& a, const route::Deadline& b) { return a && (!b || *a < *b); }

}  // namespace

// ---------------------------------------------------------------- Connection

Connection::Connection(std::string key, route::Conn socket) : key_(std::move(key)), plain_(std::move(socket)) {}

// Shares the TLS context, since a connection handed out in a Response can outlive the Transport
// that made it.
Connection::Connection(std::string key, std::unique_ptr<TlsStream> stream, std::shared_ptr<ssl::context> ctx)
    : key_(std::move(key)), ctx_(std::move(ctx)), tls_(std::move(stream)) {}

Connection::~Connection() { close(); }

// Needs one of the two streams to be set; close() tests for that before it calls this.
route::Conn& Connection::socket() { return tls_ ? tls_->next_layer() : *plain_; }

// Can be called repeatedly, as the destructor does after an explicit close. A TLS connection is
// ended at the TCP level without a closing exchange, so nothing has to be awaited. Errors are
// ignored because the peer may already be gone.
void Connection::close() {
  if (!tls_ && !plain_) return;
  error_code ignored;
  auto& s = socket();
  if (s.is_open()) {
    s.shutdown(route::Conn::shutdown_both, ignored);
    s.close(ignored);
  }
}

// ------------------------------------------------------------------ Response

Response::Response(std::weak_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                   std::unique_ptr<ResponseParser> parser, route::Deadline deadline)
    : pool_(std::move(pool)), conn_(std::move(conn)), parser_(std::move(parser)), deadline_(deadline) {}

Response::~Response() { release(); }

// Valid from the start: exchange() creates a Response after the head has been read.
unsigned Response::status() const { return parser_->get().result_int(); }

const http::fields& Response::headers() const { return parser_->get().base(); }

// The view points into the parser's fields and must not outlive the Response. A missing header and
// one with an empty value look the same.
std::string_view Response::header(http::field f) const {
  auto it = headers().find(f);
  if (it == headers().end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string_view Response::header(std::string_view name) const {
  auto it = headers().find(name);
  if (it == headers().end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Response::bodyDone() const { return parser_->bodyDone(); }

// Fails after release() or detach(), which leave conn_ empty. Without a deadline of its own, a
// read falls under the one given for the whole exchange.
asio::awaitable<base::Result<size_t>> Response::read(asio::mutable_buffer buf, route::Deadline deadline) {
  if (!conn_) co_return base::failMsg("http: read on closed response body");
  const route::Deadline d = deadline ? deadline : deadline_;
  co_return co_await readResponseBody(conn_, *parser_, buf, d, kOverallBodyTimeout);
}

asio::awaitable<base::Result<std::string>> Response::readUpTo(size_t limit, bool* more, route::Deadline deadline) {
  // The lambda captures this, so the Response has to stay alive until the coroutine has finished.
  auto out = co_await readBodyUpTo([this, deadline](asio::mutable_buffer b) { return read(b, deadline); }, limit, more,
                                   16 * 1024);
  if (out && out->size() > limit) out->resize(limit);
  co_return out;
}

// conn_ is emptied first, so a second call, such as the destructor's after an explicit release,
// does nothing. The pool is held weakly: if the Transport has gone, even a reusable connection is
// closed.
void Response::release() {
  if (!conn_) return;
  auto conn = std::move(conn_);
  if (reusableAfter(*parser_, *conn)) {
    if (auto pool = pool_.lock()) {
      pool->put(std::move(conn));
      return;
    }
  }
  conn->close();
}

// Leaves conn_ null, so the destructor will neither pool nor close the connection; that is up to
// the new owner.
std::unique_ptr<Connection> Response::detach() { return std::move(conn_); }

// ----------------------------------------------------------------- Transport

Transport::Transport(Settings settings, std::shared_ptr<ssl::context> ctx)
    : settings_(std::move(settings)),
      ctx_(std::move(ctx)),
      pool_(std::make_shared<ConnectionPool>(settings_.limits.maxIdlePerHost, settings_.limits.idleTimeout)) {}

Transport::~Transport() { pool_->closeIdle(); }

base::Result<std::shared_ptr<Transport>> Transport::create(Settings settings) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto st = configureVerifiedContext(ctx->native_handle()); !st) return base::fail(st.error());
  // HTTP/1.1 only, also for the websocket dial.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Unlike most OpenSSL setters this one returns 0 on success. The leading 8 in the list is the
  // length of "http/1.1".
  if (SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn) != 0)
    return base::failMsg("configure TLS: set application protocols");
  return std::shared_ptr<Transport>(new Transport(std::move(settings), std::move(ctx)));
}

// The TLS context can be shared because it holds no identity; the check is attached per
// connection. The pool is new, which matters when adjust changes the identity: pooled connections
// are looked up by origin alone and were checked under the old settings.
base::Result<std::shared_ptr<Transport>> Transport::clone(const std::function<void(Settings&)>& adjust) const {
  Settings s = settings_;
  if (adjust) adjust(s);
  return std::shared_ptr<Transport>(new Transport(std::move(s), ctx_));
}

void Transport::closeIdleConnections() { pool_->closeIdle(); }

size_t Transport::idleConnections() const { return pool_->idleCount(); }

asio::awaitable<base::Result<std::unique_ptr<Connection>>> Transport::connect(const HttpUrl& url,
                                                                              route::Deadline deadline,
                                                                              route::Dialer dialer) {
  // The dialer passed in wins over the one in the settings, and a direct one is the last resort.
  if (!dialer) dialer = settings_.dialer;
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  if (!dialer) dialer = route::NewDirectDialer(settings_.limits.directConnect);
  auto sock = co_await dialer("tcp", url.dialAddress(), deadline);
  if (!sock) co_return base::fail(sock.error());
  if (!url.secure()) co_return std::make_unique<Connection>(url.origin(), std::move(*sock));

  auto stream = std::make_unique<TlsStream>(std::move(*sock), *ctx_);
  PeerCheck check(settings_.identity, settings_.tlsEnv);
  if (auto st = check.attach(stream->native_handle()); !st) {
    Connection(url.origin(), std::move(stream), ctx_).close();
    co_return base::fail(st.error());
  }
  // Counted from here, so time spent dialling uses up the caller's deadline but not the handshake
  // limit.
  const route::Deadline limit = route::deadlineIn(settings_.limits.tlsHandshake);
  const route::Deadline hs = route::earlier(deadline, limit);
  auto [ec] = co_await route::withDeadline(stream->async_handshake(ssl::stream_base::client, asio::deferred), hs);
  auto conn = std::make_unique<Connection>(url.origin(), std::move(stream), ctx_);
  if (ec) {
    conn->close();
    // A certificate refusal takes precedence over the timeout and cancel texts; handshakeError()
    // returns it below.
    if (!check.failure()) {
      if (ec == asio::error::timed_out && !isEarlier(deadline, limit))
        co_return base::failMsg(std::string(kTlsHandshakeTimeout));
      if (ec == asio::error::operation_aborted) co_return base::failMsg("context canceled");
    }
    co_return base::fail(check.handshakeError(ec));
  }
  co_return conn;
}

// Owns conn from here on: a failure closes it, success moves it into the Response. *retryable is
// written on I/O failure alone, so the caller has to initialise it.
asio::awaitable<base::Result<std::unique_ptr<Response>>> Transport::exchange(std::unique_ptr<Connection> conn,
                                                                             const OutgoingRequest& request,
                                                                             route::Deadline deadline,
                                                                             bool* retryable) {
  http::request<http::string_body> msg;
  msg.method_string(request.method);
  msg.target(request.url.target());
  msg.version(11);
  for (const auto& f : request.headers) msg.insert(f.name_string(), f.value());
  // Set after the copied headers, so it replaces a Host among them.
  msg.set(http::field::host, request.url.hostPort);
  // Copied, not moved, because roundTrip() may send the same request again.
  if (request.body) msg.body() = *request.body;
  // Derives the length headers from the body, so the body must be in place before it.
  msg.prepare_payload();

  {
    auto [ec, n] = co_await conn->visit(
        [&](auto& stream) { return route::withDeadline(http::async_write(stream, msg, asio::deferred), deadline); });
    // The server may have closed a pooled connection while it sat idle, so a failed write there is
    // worth a second try. A method that is not replayable gets one only if n is 0: after 200
    // bytes, the server may have begun to act on it.
    if (ec) {
      *retryable = conn->reused && ec != asio::error::timed_out && ec != asio::error::operation_aborted &&
                   (replayableMethod(request.method) || n == 0);
      conn->close();
      if (ec == asio::error::timed_out) co_return base::failMsg(std::string(kOverallHeaderTimeout));
      co_return base::failMsg("write request: " + exchangeIoText(ec, 0));
    }
  }

  auto parser = newResponseParser(settings_.limits.maxHeaderBytes, request.method == "HEAD");
  // Starts once the request is written, so a slow upload does not eat into it. Zero or less means
  // no limit of its own.
  const route::Deadline limit = settings_.limits.responseHeader.count() > 0
                                    ? route::deadlineIn(settings_.limits.responseHeader)
                                    : route::Deadline{};
  const route::Deadline hd = route::earlier(deadline, limit);
  // Stricter than after a failed write: the whole request has gone out, so a retry needs a
  // replayable method whatever the byte count.
  if (auto failure = co_await readResponseHead(*conn, *parser, hd)) {
    *retryable = conn->reused && failure->closedUnanswered() && replayableMethod(request.method);
    conn->close();
    if (failure->ec == asio::error::timed_out) {
      // With 10 s for the headers and 30 s left overall, the header limit is named; with 5 s left,
      // or no header limit, the overall one is.
      co_return base::failMsg(std::string(isEarlier(limit, deadline) ? kHeaderTimeout : kOverallHeaderTimeout));
    }
    co_return base::failMsg(failure->text());
  }
  co_return std::make_unique<Response>(pool_, std::move(conn), std::move(parser), deadline);
}

asio::awaitable<base::Result<std::unique_ptr<Response>>> Transport::roundTrip(const OutgoingRequest& request,
                                                                              route::Deadline deadline) {
  // Two attempts at most. The second skips the pool, where another idle connection might be just
  // as stale, and its result is returned whatever it is.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? pool_->take(request.url.origin()) : nullptr;
    if (!conn) {
      auto fresh = co_await connect(request.url, deadline);
      if (!fresh) co_return base::fail(fresh.error());
      conn = std::move(*fresh);
    }
    bool retryable = false;
    auto r = co_await exchange(std::move(conn), request, deadline, &retryable);
    if (r || !retryable || attempt > 0) co_return r;
  }
}

}  // namespace tavix::linkclient
