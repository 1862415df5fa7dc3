/*
 * Carries one HTTP/1.1 exchange at a time to the remote over a pooled or fresh connection. Sending
 * acquires a connection, writes the head, streams the body from the caller's source, then reads
 * heads until a final one arrives and wraps connection and parser in a response object. The caller
 * pulls the body through that object, whose destructor returns the connection to the pool or
 * closes it. The response holds the pool only weakly, so it may outlive the upstream. A first
 * attempt that fails on a reused connection can be repeated once on a new one.
 */
#include "gateway/workspace/proxy/proxy_upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "route/send_now.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

// Errors arrive as the first element of the result instead of being thrown, so each caller turns
// them into a Failure of its own.
constexpr auto kUpstreamTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyPiece = 64 * 1024;

// insert keeps repeated fields as separate lines; the closing set replaces whatever Host the
// caller passed with the URL's.
template <class Fields>
void copyHead(Fields& to, const UpstreamRequest& request) {
  for (const auto& f : request.headers) to.insert(f.name_string(), f.value());
  to.set(beast::http::field::host, request.url.hostPort);
}

// The head of a bodiless request as the serializer would write it from
// copyHead's message: the fields in order, the Host of the URL last.
std::string requestHead(const UpstreamRequest& request) {
  const std::string target = request.url.target();
  // The 32 spare bytes cover the 22 fixed ones of the request line, "Host: " and the final line
  // ends; the 4 per field are ": " and CRLF.
  size_t size = request.method.size() + target.size() + request.url.hostPort.size() + 32;
  for (const auto& f : request.headers) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  out.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& f : request.headers) {
    // The caller's Host is skipped because the URL's is appended below, and a request must not
    // carry two.
    if (f.name() == beast::http::field::host) continue;
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("Host: ").append(request.url.hostPort).append("\r\n\r\n");
  return out;
}

// How a write failed; retry is set only when the connection was a reused one, which the remote may
// have closed while it lay idle.
struct Failure {
  base::Error error;
  bool retry = false;
};

// One request on one connection: the head, the body, the answer's head.
asio::awaitable<std::optional<Failure>> writeRequest(linkclient::Connection& conn, const UpstreamRequest& request,
                                                     const UpstreamBodySource& body, bool* bodyTaken) {
  const bool reused = conn.reused;
  if (request.body == UpstreamRequest::Body::None) {
    // Most requests: the head alone, written in one piece.
    const std::string head = requestHead(request);
    // TLS always takes the asynchronous path, since bytes put straight on the socket would bypass
    // the encryption. Only the unsent rest is written below: with 200 of 500 bytes sent, it starts
    // at byte 200 and has 300 left.
    const size_t sent = conn.isTls() ? 0 : route::sendNow(conn.socket(), asio::buffer(head));
    if (sent == head.size()) co_return std::nullopt;
    auto [ec, n] = co_await conn.visit([&](auto& stream) {
      return asio::async_write(stream, asio::buffer(head.data() + sent, head.size() - sent), kUpstreamTuple);
    });
    if (ec) co_return Failure{base::Error::msg("write request: " + linkclient::exchangeIoText(ec, 0)), reused};
    co_return std::nullopt;
  }

  beast::http::request<beast::http::buffer_body> msg;
  msg.method_string(request.method);
  msg.target(request.url.target());
  msg.version(11);
  copyHead(msg, request);
  if (request.body == UpstreamRequest::Body::Length) {
    msg.content_length(request.length);
  } else {
    msg.chunked(true);
  }
  // No data but more to come lets the head be written before the source has delivered anything.
  msg.body().data = nullptr;
  msg.body().more = true;
  beast::http::request_serializer<beast::http::buffer_body> sr{msg};
  {
    auto [ec, n] =
        co_await conn.visit([&](auto& stream) { return beast::http::async_write_header(stream, sr, kUpstreamTuple); });
    if (ec) co_return Failure{base::Error::msg("write request: " + linkclient::exchangeIoText(ec, 0)), reused};
  }
  std::vector<char> piece(kBodyPiece);
  for (;;) {
    // Once the source has been asked, its bytes cannot be asked for again, so even a failed read
    // rules out a second attempt.
    auto got = co_await body(asio::buffer(piece));
    *bodyTaken = true;
    if (!got) co_return Failure{base::Error::wrap("read request body: ", got.error()), false};
    // A read of 0 becomes null data with more = false, and the write that follows completes the
    // message; for a chunked body that is where the last chunk goes out.
    msg.body().data = *got == 0 ? nullptr : piece.data();
    msg.body().size = *got;
    msg.body().more = *got != 0;
    auto [ec, n] =
        co_await conn.visit([&](auto& stream) { return beast::http::async_write(stream, sr, kUpstreamTuple); });
    // need_buffer only says that the serializer has used up this piece and wants the next one.
    if (ec && ec != beast::http::error::need_buffer) {
      co_return Failure{base::Error::msg("write request body: " + linkclient::exchangeIoText(ec, 0)), false};
    }
    if (*got == 0) break;
  }
  co_return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ UpstreamResponse

UpstreamResponse::UpstreamResponse(std::weak_ptr<linkclient::ConnectionPool> pool,
                                   std::unique_ptr<linkclient::Connection> conn,
                                   std::unique_ptr<linkclient::ResponseParser> parser, bool head)
    : pool_(std::move(pool)), conn_(std::move(conn)), parser_(std::move(parser)) {
  const unsigned s = status();
  hasBody_ = !head && !(s >= 100 && s < 200) && s != 204 && s != 304;
}

// conn_ is null after detach, and then there is nothing to return. A connection that could be
// reused is still closed when the pool is already gone.
UpstreamResponse::~UpstreamResponse() {
  if (!conn_) return;
  if (linkclient::reusableAfter(*parser_, *conn_)) {
    if (auto pool = pool_.lock()) {
      pool->put(std::move(conn_));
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

asio::awaitable<base::Result<size_t>> UpstreamResponse::read(asio::mutable_buffer buf) {
  if (!conn_) co_return base::failMsg("read on closed response body");
  co_return co_await linkclient::readResponseBody(conn_, *parser_, buf, route::Deadline{});
}

asio::awaitable<base::Result<std::string>> UpstreamResponse::readUpTo(size_t limit, bool* more) {
  const auto n = contentLength();
  // The declared length is passed along only if it fits the limit: with a limit of 1000, a
  // 300-byte answer passes 300, while a 5000-byte or chunked one passes 0.
  co_return co_await linkclient::readBodyUpTo([this](asio::mutable_buffer b) { return read(b); }, limit, more,
                                              kBodyPiece, n && *n <= limit ? *n : 0);
}

void UpstreamResponse::abort() {
  // The connection is closed but stays owned, so a read still pending on it keeps a live object.
  if (conn_) conn_->close();
}

// --------------------------------------------------------------- ProxyUpstream

ProxyUpstream::ProxyUpstream(std::shared_ptr<linkclient::Transport> transport, UpstreamLimits limits)
    : transport_(std::move(transport)),
      limits_(limits),
      pool_(std::make_shared<linkclient::ConnectionPool>(limits.maxIdle, limits.idleTimeout)) {}

ProxyUpstream::~ProxyUpstream() { closeIdle(); }

void ProxyUpstream::release(std::unique_ptr<linkclient::Connection> conn) { pool_->put(std::move(conn)); }

void ProxyUpstream::closeIdle() { pool_->closeIdle(); }

size_t ProxyUpstream::idleCount() const { return pool_->idleCount(); }

asio::awaitable<base::Result<std::unique_ptr<linkclient::Connection>>> ProxyUpstream::acquire(
    const linkclient::HttpUrl& url, bool pooled) {
  if (pooled) {
    // Only a connection of this thread's context: a stream between sockets
    // of two threads hands every piece across and runs at half the rate.
    // Each context keeps connections of its own, as nginx's workers do.
    const auto executor = co_await asio::this_coro::executor;
    // The pool is asked by origin as well as context, so a connection to one origin is not handed
    // to a request for another.
    if (auto conn = pool_->take(url.origin(), &asio::query(executor, asio::execution::context))) co_return conn;
  }
  auto fresh = co_await transport_->connect(url, route::Deadline{});
  if (!fresh) co_return base::fail(fresh.error());
  // A request body follows its head in a write of its own, and a page's
  // small POST would otherwise wait for the remote's delayed acknowledgement
  // of the head before it leaves.
  beast::error_code ignored;
  (*fresh)->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(*fresh);
}

// The request is held by reference across every suspension, so the caller must keep it alive until
// the awaitable has finished; the body source is the coroutine's own copy.
asio::awaitable<base::Result<std::unique_ptr<UpstreamResponse>>> ProxyUpstream::send(const UpstreamRequest& request,
                                                                                     UpstreamBodySource body) {
  const bool head = request.method == "HEAD";
  // There are at most two rounds: both ways to repeat need attempt 0, and the second round skips
  // the pool, so it cannot meet another stale connection.
  for (int attempt = 0;; ++attempt) {
    auto acquired = co_await acquire(request.url, attempt == 0);
    if (!acquired) co_return base::fail(acquired.error());
    std::unique_ptr<linkclient::Connection> conn = std::move(*acquired);
    const bool reused = conn->reused;

    bool bodyTaken = false;
    if (auto failure = co_await writeRequest(*conn, request, body, &bodyTaken)) {
      conn->close();
      if (failure->retry && !bodyTaken && attempt == 0) continue;
      co_return base::fail(failure->error);
    }

    // Interim answers (103 Early Hints and the like) are dropped; a 101 is
    // the final answer of an upgrade.
    for (;;) {
      // A parser takes in one message, so each interim answer needs a new one. It is told about
      // HEAD because such an answer may declare a length and yet has no body.
      auto parser = linkclient::newResponseParser(limits_.maxHeaderBytes, head);
      if (auto failure = co_await linkclient::readResponseHead(*conn, *parser, route::Deadline{})) {
        // The request has gone out by now and the remote may have acted on it, so the rule is
        // stricter than for a failed write: the method must be replayable and the connection
        // closed without an answer.
        const bool retry = reused && attempt == 0 && !bodyTaken && linkclient::replayableMethod(request.method) &&
                           failure->closedUnanswered();
        conn->close();
        // This leaves only the inner loop; the outer one then goes on to the second attempt.
        if (retry) break;
        co_return base::failMsg(failure->text());
      }
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      co_return std::make_unique<UpstreamResponse>(pool_, std::move(conn), std::move(parser), head);
    }
  }
}

}  // namespace tavix::gateway
