#include "http/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/task_failure.h"
#include "base/text.h"
#include "http/reply_text.h"
#include "http/request_headers.h"
#include "route/close_on_exec.h"

namespace tavix::http {
namespace {

constexpr auto kServerTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;  // from an absolute-form target; empty otherwise
  std::string path;
  std::string rawQuery;
};

base::Result<Target> parseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  if (!target.empty() && target.front() == '/') {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return base::failMsg("invalid URI");
    t.path = u->path();
    t.rawQuery = std::string(u->encoded_query());
    return t;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u || !u->has_authority()) return base::failMsg("invalid URI");
  t.host = std::string(u->encoded_host_and_port());
  t.path = u->path().empty() ? std::string("/") : std::string(u->path());
  t.rawQuery = std::string(u->encoded_query());
  return t;
}

// Longest header line the parser can hold: its field container keeps
// 16-bit lengths and throws past them, so longer lines are refused here.
constexpr size_t kMaxHeaderLine = 65000;

// What unfinished headers hold over all connections; a connection gives its
// share back once its header is whole or has failed.
class HeaderCharge {
 public:
  HeaderCharge(std::atomic<size_t>& pending, size_t budget) : pending_(pending), budget_(budget) {}
  ~HeaderCharge() { pending_.fetch_sub(charged_); }
  HeaderCharge(const HeaderCharge&) = delete;
  HeaderCharge& operator=(const HeaderCharge&) = delete;
  // False when the bytes would take the total past the budget.
  bool add(size_t n) {
    charged_ += n;
    return pending_.fetch_add(n) + n <= budget_;
  }

 private:
  std::atomic<size_t>& pending_;
  size_t budget_;
  size_t charged_ = 0;
};

// Reads until the buffer holds a whole request header (within the limit),
// so that the parser never needs to read and every line is checked first.
asio::awaitable<beast::error_code> readHeaderBytes(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   size_t maxBytes, HeaderCharge& charge) {
  size_t scanned = 0;    // bytes already looked at
  size_t lineStart = 0;  // where the line being looked at begins
  if (!charge.add(buffer.size())) co_return beast::http::error::header_limit;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    for (; scanned < data.size(); ++scanned) {
      if (data[scanned] != '\n') continue;
      if (scanned - lineStart > kMaxHeaderLine) co_return beast::http::error::header_limit;
      // An empty line (CRLF right after the previous line) ends the header.
      if (scanned - lineStart <= 1) co_return beast::error_code{};
      lineStart = scanned + 1;
    }
    if (data.size() - lineStart > kMaxHeaderLine || data.size() > maxBytes) co_return beast::http::error::header_limit;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16384), kServerTuple);
    if (ec) co_return data.empty() ? beast::error_code(beast::http::error::end_of_stream) : ec;
    buffer.commit(n);
    if (!charge.add(n)) co_return beast::http::error::header_limit;
  }
}

// Parses the header that readHeaderBytes found whole in the buffer, as the
// asynchronous read would, without its completion taking a turn of the
// event loop. need_more when the parser still waits for bytes.
beast::error_code parseBufferedHeader(Exchange::Parser& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (!parser.is_header_done()) {
    if (buffer.size() == 0) return beast::http::error::need_more;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return beast::http::error::need_more;
  }
  return ec;
}

// Ends a connection whose wait for its next request outlasts the limit, as
// a timed read would. One timer per connection that moves only when it
// fires: a timed read of every request would set the timer (a system call
// when it is the earliest) and cancel it again (a turn of the event loop).
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  explicit IdleWatch(beast::tcp_stream& stream) : stream_(stream), timer_(stream.get_executor()) {}

  void waitFor(std::chrono::milliseconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    // A shorter limit than the one the timer is set for (an idle limit
    // below the first request's) moves it forward.
    if (!armed_ || deadline_ < armedFor_) arm();
  }
  void stopWaiting() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // The connection's task ends; the stream may go with it.
  void end() {
    ended_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    armed_ = true;
    armedFor_ = deadline_;
    // Setting the expiry ends an earlier wait of the timer: its handler
    // sees that it is no longer the current one.
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = shared_from_this(), turn = ++turn_](const beast::error_code& ec) { self->fired(ec, turn); });
  }
  void fired(const beast::error_code& ec, std::uint64_t turn) {
    if (turn != turn_) return;
    armed_ = false;
    if (ended_ || ec == asio::error::operation_aborted) return;
    // Not waiting: the next wait arms the timer again.
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < deadline_) {
      arm();
      return;
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream& stream_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armedFor_{};
  std::uint64_t turn_ = 0;
  bool armed_ = false;
  bool ended_ = false;
};

// Accept failures that a wait can cure: the process or the system is out of
// descriptors or memory for the moment.
bool outOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == beast::error_code(ENFILE, asio::error::get_system_category());
}

std::string plainAnswer(std::string_view statusLine, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

struct HttpServer::Connection {
  Connection(asio::ip::tcp::socket socket, std::string peer, uint64_t serial)
      : stream(std::move(socket)), peer(std::move(peer)), serial(serial) {}
  beast::tcp_stream stream;
  std::string peer;
  uint64_t serial;                       // accept order
  bool idle = true;                      // guarded by HttpServer::mu_
  bool shedding = false;                 // guarded by HttpServer::mu_
  bool readingHeader = false;            // guarded by HttpServer::mu_
  std::atomic<bool> waitingBody{false};  // the handler waits for body bytes
};

HttpServer::HttpServer(asio::io_context& io, asio::ip::tcp::acceptor acceptor, HttpHandler& handler, HttpLimits limits,
                       ContextPicker pick, base::Logger logger)
    : io_(io),
      acceptor_(std::move(acceptor)),
      handler_(handler),
      limits_(limits),
      pick_(std::move(pick)),
      logger_(std::move(logger)) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() {
  acceptEnded_ = false;
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [this](const std::exception_ptr& failure) {
    base::logTaskFailure(logger_, "launcher listener", failure);
    if (failure) {
      // The loop's own end was skipped: let a waiting shutdown go on.
      {
        std::lock_guard lock(mu_);
        acceptEnded_ = true;
      }
      changed_.notify_all();
    }
  });
}

HttpServerStats HttpServer::stats() const {
  HttpServerStats s;
  {
    std::lock_guard lock(mu_);
    s.openConnections = conns_.size();
    for (const auto& [ptr, conn] : conns_)
      if (conn->waitingBody.load()) ++s.bodiesWaiting;
  }
  s.pendingHeaderBytes = pendingHeaderBytes_.load();
  s.failedAccepts = failedAccepts_.load();
  s.shedConnections = shed_.load();
  return s;
}

size_t HttpServer::liveConnections() const {
  size_t n = 0;
  for (const auto& [ptr, conn] : conns_)
    if (!conn->shedding) ++n;
  return n;
}

bool HttpServer::shedOne() {
  std::shared_ptr<Connection> victim;
  int victimRank = 3;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ptr, conn] : conns_) {
      if (conn->shedding) continue;
      // Idle first, then a header still arriving, then a body still arriving.
      const int rank = conn->idle ? 0 : conn->readingHeader ? 1 : conn->waitingBody.load() ? 2 : 3;
      if (rank < victimRank || (rank == victimRank && victim && conn->serial < victim->serial)) {
        victim = conn;
        victimRank = rank;
      }
    }
    if (!victim) return false;
    victim->shedding = true;
  }
  ++shed_;
  asio::post(victim->stream.get_executor(), [victim] {
    beast::error_code ignored;
    victim->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    victim->stream.socket().close(ignored);
  });
  return true;
}

asio::awaitable<void> HttpServer::acceptLoop() {
  auto backoff = limits_.acceptBackoff;
  asio::steady_timer pause(acceptor_.get_executor());
  for (;;) {
    const asio::any_io_executor executor =
        pick_ ? asio::any_io_executor(pick_().get_executor()) : asio::any_io_executor(asio::make_strand(io_));
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await route::acceptCloseOnExec(acceptor_, executor, peer);
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (!outOfResources(ec)) continue;  // a peer that gave up before it was accepted
      // Out of descriptors: retrying at once would spin on the same failure.
      // The connections already open go on; the waiting ones are accepted
      // once descriptors are free again.
      if (failedAccepts_.fetch_add(1) == 0 || backoff == limits_.acceptBackoff)
        logger_.logf("accept failed (%s); waiting before the next try", ec.message().c_str());
      pause.expires_after(backoff);
      co_await pause.async_wait(kServerTuple);
      backoff = std::min(backoff * 2, limits_.maxAcceptBackoff);
      continue;
    }
    backoff = limits_.acceptBackoff;
    if (closed_) break;
    bool full;
    {
      std::lock_guard lock(mu_);
      full = liveConnections() >= limits_.maxConnections;
    }
    if (full && !shedOne()) {
      // Every open connection is busy with a request: this one waits no
      // longer than it takes to say so.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // An answer's last small piece must not wait for the page's delayed
    // acknowledgement of the one before.
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      conn = std::make_shared<Connection>(std::move(socket), peer.address().to_string(), nextSerial_++);
    }
    track(conn);
    asio::co_spawn(conn->stream.get_executor(), runConnection(conn), [this, conn](const std::exception_ptr& failure) {
      if (!failure) return;
      base::logTaskFailure(logger_, "launcher connection", failure);
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      untrack(conn.get());
    });
  }
  {
    std::lock_guard lock(mu_);
    acceptEnded_ = true;
  }
  changed_.notify_all();
}

void HttpServer::track(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  conns_[conn.get()] = conn;
}

void HttpServer::untrack(const Connection* conn) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
  }
  changed_.notify_all();
}

void HttpServer::setIdle(Connection& conn, bool idle) {
  std::lock_guard lock(mu_);
  conn.idle = idle;
}

asio::awaitable<void> HttpServer::runConnection(std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  bool first = true;
  const auto idleWatch = std::make_shared<IdleWatch>(stream);
  struct EndWatch {
    IdleWatch& watch;
    ~EndWatch() { watch.end(); }
  } endWatch{*idleWatch};
  for (;;) {
    if (closed_) break;
    if (buffer.size() == 0) {
      // Wait for the request's first bytes while counting as idle, so that a
      // browser's spare connection does not hold up a shutdown.
      idleWatch->waitFor(first ? limits_.readHeader : limits_.idle);
      auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(8192), kServerTuple);
      idleWatch->stopWaiting();
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    {
      std::lock_guard lock(mu_);
      conn->idle = false;
      conn->readingHeader = true;
    }

    Exchange::Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser.body_limit(boost::none);
    stream.expires_after(limits_.readHeader);
    beast::error_code ec;
    {
      HeaderCharge charge(pendingHeaderBytes_, limits_.maxPendingHeaderBytes);
      ec = co_await readHeaderBytes(stream, buffer, limits_.maxHeaderBytes, charge);
      if (!ec) ec = parseBufferedHeader(parser, buffer);
      // Only a header the parser wants more of (it was preceded by empty
      // lines) still needs a read.
      if (ec == beast::http::error::need_more)
        std::tie(ec, std::ignore) = co_await beast::http::async_read_header(stream, buffer, parser, kServerTuple);
    }
    {
      std::lock_guard lock(mu_);
      conn->readingHeader = false;
    }
    if (ec) {
      std::string answer;
      if (ec == beast::http::error::header_limit) {
        answer = plainAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (ec != beast::http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != beast::http::error::partial_message && ec != asio::error::operation_aborted &&
                 ec != asio::error::connection_reset) {
        answer = plainAnswer("400 Bad Request", "400 Bad Request");
      }
      if (!answer.empty()) {
        stream.expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(answer), kServerTuple);
      }
      break;
    }
    stream.expires_never();

    const auto& req = parser.get();
    auto hosts = req.equal_range(beast::http::field::host);
    const auto hostCount = std::distance(hosts.first, hosts.second);
    std::string_view problem;
    auto target = parseTarget(req.target());
    if (!target) {
      problem = "400 Bad Request: invalid URI";
    } else if (hostCount == 0 && req.version() >= 11) {
      problem = "400 Bad Request: missing required Host header";
    } else if (hostCount > 1) {
      problem = "400 Bad Request: too many Host headers";
    } else if (!target->host.empty() && hostCount == 1 &&
               !base::equalFoldAscii(target->host, base::trimSpace(hosts.first->value()))) {
      problem = "400 Bad Request: Host header does not match the request target";
    }
    if (!problem.empty()) {
      const std::string answer = plainAnswer("400 Bad Request", problem);
      stream.expires_after(std::chrono::seconds(5));
      co_await asio::async_write(stream, asio::buffer(answer), kServerTuple);
      break;
    }

    std::string host = !target->host.empty() ? target->host
                       : hostCount == 1      ? std::string(hosts.first->value())
                                             : std::string();
    Exchange exchange(stream, buffer, parser, std::move(host), std::move(target->path), std::move(target->rawQuery),
                      false);
    exchange.setClientAddress(conn->peer);
    exchange.body().setIdleLimit(limits_.bodyIdle, &conn->waitingBody);
    std::exception_ptr failure;
    try {
      co_await handler_.serveHttp(exchange);
    } catch (...) {
      // The request's own failure: logged, answered when nothing was sent
      // yet, and the connection ends; the listener goes on.
      failure = std::current_exception();
    }
    conn->waitingBody = false;
    if (failure) {
      base::logTaskFailure(logger_, "launcher request " + std::string(http::method(exchange)) + " " + exchange.path(),
                           failure);
      exchange.closeAfterReply();
    }
    if (exchange.takenOver()) break;
    if (!exchange.responded())
      co_await http::replyText(exchange, beast::http::status::internal_server_error, "internal error");
    if (!exchange.keepAlive() || closed_) break;
    setIdle(*conn, true);
  }
  if (stream.socket().is_open()) {
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
  untrack(conn.get());
}

void HttpServer::closeUnstarted() {
  closed_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
}

base::Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  closed_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });

  auto closeWhere = [this](bool onlyIdle) {
    std::lock_guard lock(mu_);
    for (auto& [ptr, conn] : conns_) {
      if (onlyIdle && !conn->idle) continue;
      asio::post(conn->stream.get_executor(), [conn] {
        beast::error_code ignored;
        conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        conn->stream.socket().close(ignored);
      });
    }
  };

  std::unique_lock lock(mu_);
  bool cut = false;
  for (;;) {
    lock.unlock();
    closeWhere(true);  // connections that became idle since the last look
    lock.lock();
    if (conns_.empty() && acceptEnded_) break;
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                            [this] { return conns_.empty() && acceptEnded_; })) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      cut = !conns_.empty();
      lock.unlock();
      closeWhere(false);
      lock.lock();
      // Cut connections finish their coroutines promptly; wait for that so
      // nothing outlives the server.
      changed_.wait_for(lock, std::chrono::seconds(2), [this] { return conns_.empty() && acceptEnded_; });
      break;
    }
  }
  if (cut) return base::failMsg("context deadline exceeded");
  return {};
}

}  // namespace tavix::http
