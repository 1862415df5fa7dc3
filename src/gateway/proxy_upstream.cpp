/*
 * Sends HTTP/1.1 requests to the remote and streams the answers back, reusing connections through
 * a pool of idle ones per origin. send takes a pooled connection or opens one, writes the request,
 * reads the answer's head and hands connection and parser to an UpstreamResponse. The caller reads
 * the body from that object, whose destructor returns the connection to the pool or closes it. A
 * sweeper coroutine closes connections that have been idle too long. mu_ guards the pool and its
 * timer. The ProxyUpstream must be owned by a shared_ptr, since responses and sweeper find it
 * through weak pointers.
 */
#include "gateway/proxy_upstream.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>

#include "route/bounded_io.h"

namespace tavix::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyPiece = 64 * 1024;

// Methods that only read, so a second sending does no harm when it is unknown whether the first
// one was acted on.
bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The count n tells a stream that ended before anything arrived ("EOF") from one cut off midway
// ("unexpected EOF").
std::string ioText(const error_code& ec, size_t n) {
  if (ec == asio::error::operation_aborted) return "context canceled";
  if (ec == asio::ssl::error::stream_truncated) return n == 0 ? "EOF" : "unexpected EOF";
  return route::ioErrorText(ec, n);
}

// A connection that waited in the pool and was closed by the remote shows
// the end of its stream (or, for plain HTTP, stray bytes) without blocking.
bool stillOpen(linkclient::Connection& conn) {
  char byte;
  // MSG_PEEK leaves the byte in the socket for the real reader, and MSG_DONTWAIT makes a quiet
  // connection fail with EAGAIN, which is the healthy case.
  const ssize_t n = ::recv(conn.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n > 0) return conn.isTls();  // TLS may carry post-handshake records
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

template <class Fields>
void copyHead(Fields& to, const UpstreamRequest& request) {
  // insert keeps repeated fields apart, where set would leave only the last. Host is set
  // afterwards so that the URL's host replaces any the caller passed.
  for (const auto& f : request.headers) to.insert(f.name_string(), f.value());
  to.set(http::field::host, request.url.hostPort);
}

// retry says that the request may go out again on a new connection; send still checks that no body
// was consumed and that this was the first attempt.
struct Failure {
  base::Error error;
  bool retry = false;
};

// One request on one connection: the head, the body, the answer's head.
asio::awaitable<std::optional<Failure>> writeRequest(linkclient::Connection& conn, const UpstreamRequest& request,
                                                     const UpstreamBodySource& body, bool* bodyTaken) {
  // Only a pooled connection can have been closed by the remote while it waited, so a failed write
  // of the head is worth a retry just there.
  const bool reused = conn.reused;
  if (request.body == UpstreamRequest::Body::None) {
    http::request<http::empty_body> msg;
    msg.method_string(request.method);
    msg.target(request.url.target());
    msg.version(11);
    copyHead(msg, request);
    auto [ec, n] = co_await conn.visit([&](auto& stream) { return http::async_write(stream, msg, kTuple); });
    if (ec) co_return Failure{base::Error::msg("write request: " + ioText(ec, 0)), reused};
    co_return std::nullopt;
  }

  http::request<http::buffer_body> msg;
  msg.method_string(request.method);
  msg.target(request.url.target());
  msg.version(11);
  copyHead(msg, request);
  if (request.body == UpstreamRequest::Body::Length) {
    msg.content_length(request.length);
  } else {
    msg.chunked(true);
  }
  // No data but more to come: the head can be written now, before the first piece of the body is
  // available.
  msg.body().data = nullptr;
  msg.body().more = true;
  http::request_serializer<http::buffer_body> sr{msg};
  {
    auto [ec, n] = co_await conn.visit([&](auto& stream) { return http::async_write_header(stream, sr, kTuple); });
    if (ec) co_return Failure{base::Error::msg("write request: " + ioText(ec, 0)), reused};
  }
  std::vector<char> piece(kBodyPiece);
  for (;;) {
    // The source is asked for one piece at a time, and a size of zero means its end. Once it has
    // been asked, the request cannot be repeated, as the piece is gone from the source.
    auto got = co_await body(asio::buffer(piece));
    *bodyTaken = true;
    if (!got) co_return Failure{base::Error::wrap("read request body: ", got.error()), false};
    msg.body().data = *got == 0 ? nullptr : piece.data();
    msg.body().size = *got;
    // The empty last round still has to be written: with more set to false the serializer finishes
    // the message, which for a chunked body sends the closing chunk.
    msg.body().more = *got != 0;
    auto [ec, n] = co_await conn.visit([&](auto& stream) { return http::async_write(stream, sr, kTuple); });
    // need_buffer is the serializer asking for the next piece after using up this one, not a
    // failure.
    if (ec && ec != http::error::need_buffer) {
      co_return Failure{base::Error::msg("write request body: " + ioText(ec, 0)), false};
    }
    if (*got == 0) break;
  }
  co_return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ UpstreamResponse

UpstreamResponse::UpstreamResponse(std::weak_ptr<ProxyUpstream> owner, std::unique_ptr<linkclient::Connection> conn,
                                   std::unique_ptr<http::response_parser<http::buffer_body>> parser, bool head)
    : owner_(std::move(owner)), conn_(std::move(conn)), parser_(std::move(parser)) {
  const unsigned s = status();
  // These answers carry no body whatever their headers say: those to HEAD, and statuses 1xx, 204
  // and 304.
  hasBody_ = !head && !(s >= 100 && s < 200) && s != 204 && s != 304;
}

UpstreamResponse::~UpstreamResponse() {
  if (!conn_) return;
  // The next request may use the connection only if this answer was read to its end and nothing
  // lies beyond it. Unread body bytes would be taken for the next answer, and after a 101 the
  // stream no longer speaks HTTP.
  const bool reusable = parser_->is_done() && parser_->keep_alive() && status() != 101 && conn_->buffer().size() == 0;
  if (reusable) {
    if (auto owner = owner_.lock()) {
      owner->release(std::move(conn_));
      return;
    }
  }
  conn_->close();
}

std::optional<uint64_t> UpstreamResponse::contentLength() const {
  auto n = parser_->content_length();
  if (!n || parser_->chunked()) return std::nullopt;
  return *n;
}

// Returns the bytes placed in buf. Zero means the end of the body, or an empty buf. Any failure
// gives up the connection, so later calls report a closed body.
asio::awaitable<base::Result<size_t>> UpstreamResponse::read(asio::mutable_buffer buf) {
  if (!conn_) co_return base::failMsg("read on closed response body");
  if (parser_->is_done() || buf.size() == 0) co_return size_t{0};
  auto& body = parser_->get().body();
  for (;;) {
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await conn_->visit(
        [&](auto& stream) { return http::async_read_some(stream, conn_->buffer(), *parser_, kTuple); });
    // Here need_buffer says that buf is full, which is a normal result.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body.size to the room left: with a buffer of 65536 bytes and 60000 left
    // over, 5536 were read.
    const size_t got = buf.size() - body.size;
    // The parser outlives this call, so it must not keep a pointer into the caller's buffer.
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      conn_->close();
      conn_.reset();
      if (ec == http::error::partial_message || ec == http::error::end_of_stream)
        co_return base::failMsg("unexpected EOF");
      // The count of 1 makes a cut TLS stream read "unexpected EOF", since the head has arrived by
      // now.
      co_return base::failMsg(ioText(ec, 1));
    }
    // A round may consume only framing, such as a chunk's size line. Returning zero then would
    // look like the end of the body, so the loop goes on.
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

asio::awaitable<base::Result<std::string>> UpstreamResponse::readUpTo(size_t limit, bool* more) {
  *more = false;
  std::string out;
  if (auto n = contentLength(); n && *n <= limit) out.reserve(*n);
  std::vector<char> chunk(kBodyPiece);
  for (;;) {
    // Asking for one byte beyond the limit tells a body that just fits from a longer one: with a
    // limit of 10, an eleventh byte sets more, and the returned text then holds all 11. The size
    // wanted stays at least 1, because the loop ends once the limit is passed.
    const size_t want = std::min(chunk.size(), limit + 1 - out.size());
    auto n = co_await read(asio::buffer(chunk.data(), want));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) break;
    out.append(chunk.data(), *n);
    if (out.size() > limit) {
      *more = true;
      break;
    }
  }
  co_return out;
}

// conn_ stays in place, because a read under way still uses the connection and resets it itself
// when it fails.
void UpstreamResponse::abort() {
  if (conn_) conn_->close();
}

// --------------------------------------------------------------- ProxyUpstream

ProxyUpstream::ProxyUpstream(std::shared_ptr<linkclient::Transport> transport, UpstreamLimits limits)
    : transport_(std::move(transport)), limits_(limits) {}

ProxyUpstream::~ProxyUpstream() { closeIdle(); }

// Pops connections until one is fresh and still open, closing the others on the way. The emptied
// list stays in the map until expire removes it.
std::unique_ptr<linkclient::Connection> ProxyUpstream::take(const std::string& key) {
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

void ProxyUpstream::release(std::unique_ptr<linkclient::Connection> conn) {
  if (!conn || !conn->socket().is_open() || limits_.maxIdle == 0) return;
  // This mark lets send and writeRequest treat a later failure as a stale connection.
  conn->reused = true;
  conn->idleSince = Clock::now();
  // Fetched now, because conn is moved into the list before the timer is built.
  auto executor = conn->socket().get_executor();
  std::shared_ptr<asio::steady_timer> started;
  {
    std::lock_guard lock(mu_);
    // take searches by the URL's origin, so key() has to yield the same text for the connection to
    // be found again.
    auto& list = idle_[conn->key()];
    if (list.size() >= limits_.maxIdle) return;  // closed by its destructor
    list.push_back(std::move(conn));
    // One timer stands for one sweeper: a second is started only after expire or closeIdle has
    // cleared timer_.
    if (!timer_) started = timer_ = std::make_shared<asio::steady_timer>(executor);
  }
  // Outside the lock: the sweeper may start right here on this thread.
  if (started) asio::co_spawn(executor, sweep(weak_from_this(), started), asio::detached);
}

void ProxyUpstream::closeIdle() {
  std::map<std::string, std::vector<std::unique_ptr<linkclient::Connection>>> closing;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
    timer.swap(timer_);
  }
  // A timer is not safe to use from several threads at once, so the cancel runs on its executor.
  // If the sweeper is not waiting at that moment, expire ends it by finding that timer_ has
  // changed.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

size_t ProxyUpstream::idleCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

// Closes what has been idle too long and returns when the next connection is due. With a timeout
// of 90 seconds and connections idle since second 10 and 40, a call at second 100 closes the first
// and returns second 130.
std::optional<Clock::time_point> ProxyUpstream::expire(const std::shared_ptr<asio::steady_timer>& timer) {
  // Declared before the lock, so it is destroyed after it: the connections are closed with mu_
  // already released.
  std::vector<std::unique_ptr<linkclient::Connection>> closing;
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
  // Cleared under the same lock that found the pool empty, so the next release is sure to start a
  // new sweeper.
  if (!next) timer_.reset();
  return next;
}

asio::awaitable<void> ProxyUpstream::sweep(std::weak_ptr<ProxyUpstream> weak,
                                           std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    std::optional<Clock::time_point> next;
    // The strong reference lasts for this statement only, so a waiting sweeper does not keep the
    // pool's owner alive.
    if (auto self = weak.lock()) next = self->expire(timer);
    if (!next) co_return;
    // A connection released meanwhile falls due later than this one, as the timeout is the same,
    // so release need not wake the sweeper.
    timer->expires_at(*next);
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<base::Result<std::unique_ptr<linkclient::Connection>>> ProxyUpstream::acquire(
    const linkclient::HttpUrl& url, bool pooled) {
  if (pooled) {
    if (auto conn = take(url.origin())) co_return conn;
  }
  auto fresh = co_await transport_->connect(url, route::Deadline{});
  if (!fresh) co_return base::fail(fresh.error());
  co_return std::move(*fresh);
}

// Makes at most two attempts. The first may use a pooled connection; the second opens a new one,
// so a stale pool cannot fail the request twice. The result holds the answer's head, with the body
// still to be read.
asio::awaitable<base::Result<std::unique_ptr<UpstreamResponse>>> ProxyUpstream::send(const UpstreamRequest& request,
                                                                                     UpstreamBodySource body) {
  const bool head = request.method == "HEAD";
  for (int attempt = 0;; ++attempt) {
    auto acquired = co_await acquire(request.url, attempt == 0);
    if (!acquired) co_return base::fail(acquired.error());
    std::unique_ptr<linkclient::Connection> conn = std::move(*acquired);
    const bool reused = conn->reused;

    bool bodyTaken = false;
    if (auto failure = co_await writeRequest(*conn, request, body, &bodyTaken)) {
      conn->close();
      // A failed write of the head is retried for any method, unlike a missing answer, which is
      // retried only for methods that replayable accepts.
      if (failure->retry && !bodyTaken && attempt == 0) continue;
      co_return base::fail(failure->error);
    }

    // Interim answers (103 Early Hints and the like) are dropped; a 101 is
    // the final answer of an upgrade.
    for (;;) {
      // A parser handles one message, so each interim answer needs a new one; bytes already read
      // past it wait in the connection's buffer.
      auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
      parser->header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
      // Lifts Beast's default limit on body size, since the body is streamed and the reader
      // decides how much to take.
      parser->body_limit(boost::none);
      // An answer to HEAD may state a length with no body following; without this the parser would
      // wait for those bytes.
      if (head) parser->skip(true);
      auto [ec, n] = co_await conn->visit(
          [&](auto& stream) { return http::async_read_header(stream, conn->buffer(), *parser, kTuple); });
      if (ec) {
        const bool nothing = n == 0 && conn->buffer().size() == 0;
        // Retried only if a pooled connection ended before any byte of an answer. The remote may
        // still have received the request, hence the check of the method.
        const bool retry = reused && nothing && attempt == 0 && !bodyTaken && replayable(request.method) &&
                           (ec == asio::error::eof || ec == http::error::end_of_stream ||
                            ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
        conn->close();
        // Leaves only the inner loop; the outer one goes on with attempt 1.
        if (retry) break;
        if (ec == http::error::end_of_stream || ec == http::error::partial_message)
          co_return base::failMsg(nothing ? "EOF" : "unexpected EOF");
        // What remains in Beast's own HTTP category comes from parsing, such as a bad status line
        // or a head over the limit; other categories are transport errors.
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
          co_return base::failMsg("malformed HTTP response: " + ec.message());
        co_return base::failMsg(ioText(ec, n));
      }
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      co_return std::make_unique<UpstreamResponse>(weak_from_this(), std::move(conn), std::move(parser), head);
    }
  }
}

}  // namespace tavix::gateway
