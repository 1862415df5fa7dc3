#include "linkclient/transport.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "route/bounded_io.h"

namespace tavix::linkclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTlsHandshakeTimeout = "TLS handshake timeout";
constexpr std::string_view kHeaderTimeout = "timeout awaiting response headers";
constexpr std::string_view kOverallHeaderTimeout = "Client.Timeout exceeded while awaiting headers";
constexpr std::string_view kOverallBodyTimeout = "Client.Timeout exceeded while reading body";

bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Whether the later of two deadlines is the one that ran out; used to name
// the limit that ended an operation.
bool isEarlier(const route::Deadline& a, const route::Deadline& b) { return a && (!b || *a < *b); }

std::string ioText(const error_code& ec, size_t n) {
  if (ec == asio::error::operation_aborted) return "context canceled";
  if (ec == ssl::error::stream_truncated) return n == 0 ? "EOF" : "unexpected EOF";
  return route::ioErrorText(ec, n);
}

}  // namespace

// ---------------------------------------------------------------- Connection

Connection::Connection(std::string key, route::Conn socket) : key_(std::move(key)), plain_(std::move(socket)) {}

Connection::Connection(std::string key, std::unique_ptr<TlsStream> stream, std::shared_ptr<ssl::context> ctx)
    : key_(std::move(key)), ctx_(std::move(ctx)), tls_(std::move(stream)) {}

Connection::~Connection() { close(); }

route::Conn& Connection::socket() { return tls_ ? tls_->next_layer() : *plain_; }

void Connection::close() {
  if (!tls_ && !plain_) return;
  error_code ignored;
  auto& s = socket();
  if (s.is_open()) {
    s.shutdown(route::Conn::shutdown_both, ignored);
    s.close(ignored);
  }
}

// ------------------------------------------------------------ ConnectionPool

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(TransportLimits limits) : limits_(limits) {}
  ~ConnectionPool() { closeIdle(); }

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      auto conn = std::move(list.back());  // most recently used first
      list.pop_back();
      if (now - conn->idleSince < limits_.idleTimeout && stillOpen(*conn)) return conn;
      conn->close();
    }
    return nullptr;
  }

  void put(std::unique_ptr<Connection> conn) {
    if (!conn->socket().is_open() || limits_.maxIdlePerHost == 0) return;
    conn->reused = true;
    conn->idleSince = Clock::now();
    auto executor = conn->socket().get_executor();
    std::shared_ptr<asio::steady_timer> start;
    {
      std::lock_guard lock(mu_);
      auto& list = idle_[conn->key()];
      if (list.size() >= limits_.maxIdlePerHost) return;  // closed by its destructor
      list.push_back(std::move(conn));
      if (!timer_) start = timer_ = std::make_shared<asio::steady_timer>(executor);
    }
    // Started outside the lock: co_spawn may run the sweeper at once.
    if (start) asio::co_spawn(executor, sweep(weak_from_this(), std::move(start)), asio::detached);
  }

  void closeIdle() {
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> closing;
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
      timer.swap(timer_);
    }
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  size_t idleCount() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

 private:
  // A connection the server closed while it waited shows end of stream
  // (or, for plain HTTP, stray bytes) without blocking.
  static bool stillOpen(Connection& conn) {
    char byte;
    const ssize_t n = ::recv(conn.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return conn.isTls();  // TLS may carry post-handshake records
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  // Closes connections idle for too long; the time of the next expiry, or
  // none when the sweeper should stop.
  std::optional<Clock::time_point> expire(const std::shared_ptr<asio::steady_timer>& timer) {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard lock(mu_);
    if (timer_ != timer) return std::nullopt;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto c = list.begin(); c != list.end();) {
        const auto expiry = (*c)->idleSince + limits_.idleTimeout;
        if (expiry <= now) {
          closing.push_back(std::move(*c));
          c = list.erase(c);
        } else {
          if (!next || expiry < *next) next = expiry;
          ++c;
        }
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    if (!next) timer_.reset();
    return next;
  }

  static asio::awaitable<void> sweep(std::weak_ptr<ConnectionPool> weak, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      std::optional<Clock::time_point> next;
      if (auto self = weak.lock()) next = self->expire(timer);
      if (!next) co_return;
      timer->expires_at(*next);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  TransportLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::shared_ptr<asio::steady_timer> timer_;  // present while a sweeper runs
};

// ------------------------------------------------------------------ Response

Response::Response(std::weak_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                   std::unique_ptr<http::response_parser<http::buffer_body>> parser, route::Deadline deadline)
    : pool_(std::move(pool)), conn_(std::move(conn)), parser_(std::move(parser)), deadline_(deadline) {}

Response::~Response() { release(); }

unsigned Response::status() const { return parser_->get().result_int(); }

const http::fields& Response::headers() const { return parser_->get().base(); }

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

bool Response::bodyDone() const { return parser_->is_done(); }

asio::awaitable<base::Result<size_t>> Response::read(asio::mutable_buffer buf, route::Deadline deadline) {
  if (!conn_) co_return base::failMsg("http: read on closed response body");
  if (parser_->is_done() || buf.size() == 0) co_return size_t{0};
  const route::Deadline d = deadline ? deadline : deadline_;
  auto& body = parser_->get().body();
  for (;;) {
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await conn_->visit([&](auto& stream) {
      return route::withDeadline(http::async_read_some(stream, conn_->buffer(), *parser_, asio::deferred), d);
    });
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      conn_->close();
      conn_.reset();
      if (ec == asio::error::timed_out) co_return base::failMsg(std::string(kOverallBodyTimeout));
      if (ec == http::error::partial_message || ec == http::error::end_of_stream)
        co_return base::failMsg("unexpected EOF");
      co_return base::failMsg(ioText(ec, 1));
    }
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

asio::awaitable<base::Result<std::string>> Response::readUpTo(size_t limit, bool* more, route::Deadline deadline) {
  if (more) *more = false;
  std::string out;
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    const size_t want = std::min(chunk.size(), limit + 1 - out.size());
    auto n = co_await read(asio::buffer(chunk.data(), want), deadline);
    if (!n) co_return base::fail(n.error());
    if (*n == 0) break;
    out.append(chunk.data(), *n);
    if (out.size() > limit) {
      out.resize(limit);
      if (more) *more = true;
      break;
    }
  }
  co_return out;
}

void Response::release() {
  if (!conn_) return;
  auto conn = std::move(conn_);
  const bool reusable = parser_->is_done() && parser_->keep_alive() && status() != 101 && conn->buffer().size() == 0;
  if (reusable) {
    if (auto pool = pool_.lock()) {
      pool->put(std::move(conn));
      return;
    }
  }
  conn->close();
}

std::unique_ptr<Connection> Response::detach() { return std::move(conn_); }

// ----------------------------------------------------------------- Transport

Transport::Transport(Settings settings, std::shared_ptr<ssl::context> ctx)
    : settings_(std::move(settings)), ctx_(std::move(ctx)), pool_(std::make_shared<ConnectionPool>(settings_.limits)) {}

Transport::~Transport() { pool_->closeIdle(); }

base::Result<std::shared_ptr<Transport>> Transport::create(Settings settings) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto st = configureVerifiedContext(ctx->native_handle()); !st) return base::fail(st.error());
  // HTTP/1.1 only, also for the websocket dial.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn) != 0)
    return base::failMsg("configure TLS: set application protocols");
  return std::shared_ptr<Transport>(new Transport(std::move(settings), std::move(ctx)));
}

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
  const route::Deadline limit = route::deadlineIn(settings_.limits.tlsHandshake);
  const route::Deadline hs = route::earlier(deadline, limit);
  auto [ec] = co_await route::withDeadline(stream->async_handshake(ssl::stream_base::client, asio::deferred), hs);
  auto conn = std::make_unique<Connection>(url.origin(), std::move(stream), ctx_);
  if (ec) {
    conn->close();
    if (!check.failure()) {
      if (ec == asio::error::timed_out && !isEarlier(deadline, limit))
        co_return base::failMsg(std::string(kTlsHandshakeTimeout));
      if (ec == asio::error::operation_aborted) co_return base::failMsg("context canceled");
    }
    co_return base::fail(check.handshakeError(ec));
  }
  co_return conn;
}

asio::awaitable<base::Result<std::unique_ptr<Response>>> Transport::exchange(std::unique_ptr<Connection> conn,
                                                                             const OutgoingRequest& request,
                                                                             route::Deadline deadline,
                                                                             bool* retryable) {
  http::request<http::string_body> msg;
  msg.method_string(request.method);
  msg.target(request.url.target());
  msg.version(11);
  for (const auto& f : request.headers) msg.insert(f.name_string(), f.value());
  msg.set(http::field::host, request.url.hostPort);
  if (request.body) msg.body() = *request.body;
  msg.prepare_payload();

  {
    auto [ec, n] = co_await conn->visit(
        [&](auto& stream) { return route::withDeadline(http::async_write(stream, msg, asio::deferred), deadline); });
    if (ec) {
      *retryable = conn->reused && ec != asio::error::timed_out && ec != asio::error::operation_aborted &&
                   (replayable(request.method) || n == 0);
      conn->close();
      if (ec == asio::error::timed_out) co_return base::failMsg(std::string(kOverallHeaderTimeout));
      co_return base::failMsg("write request: " + ioText(ec, 0));
    }
  }

  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->header_limit(static_cast<uint32_t>(settings_.limits.maxHeaderBytes));
  parser->body_limit(boost::none);
  if (request.method == "HEAD") parser->skip(true);
  const route::Deadline limit = settings_.limits.responseHeader.count() > 0
                                    ? route::deadlineIn(settings_.limits.responseHeader)
                                    : route::Deadline{};
  const route::Deadline hd = route::earlier(deadline, limit);
  auto [ec, n] = co_await conn->visit([&](auto& stream) {
    return route::withDeadline(http::async_read_header(stream, conn->buffer(), *parser, asio::deferred), hd);
  });
  if (ec) {
    const bool nothing = n == 0 && conn->buffer().size() == 0;
    *retryable = conn->reused && nothing && replayable(request.method) &&
                 (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                  ec == ssl::error::stream_truncated);
    conn->close();
    if (ec == asio::error::timed_out) {
      co_return base::failMsg(std::string(isEarlier(limit, deadline) ? kHeaderTimeout : kOverallHeaderTimeout));
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      co_return base::failMsg(nothing ? "EOF" : "unexpected EOF");
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
      co_return base::failMsg("malformed HTTP response: " + ec.message());
    co_return base::failMsg(ioText(ec, n));
  }
  co_return std::make_unique<Response>(pool_, std::move(conn), std::move(parser), deadline);
}

asio::awaitable<base::Result<std::unique_ptr<Response>>> Transport::roundTrip(const OutgoingRequest& request,
                                                                              route::Deadline deadline) {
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
