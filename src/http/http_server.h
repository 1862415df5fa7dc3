// The HTTP/1.1 transport of the launcher's listener: accepts connections,
// reads request headers within their time limit, hands each request to one
// handler and keeps connections alive between requests. Shutdown closes idle
// connections at once and cuts active ones at the deadline.
//
// Every local process may connect, so what one peer holds is bounded: the
// number of open connections (at the cap, idle and unfinished ones make room
// first), the bytes of unfinished headers over all connections, and the time
// a request body may stand still. A failure inside a connection's task is
// logged and ends that connection only.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "http/exchange.h"

namespace tavix::http {

struct HttpLimits {
  std::chrono::milliseconds readHeader{8000};
  std::chrono::milliseconds idle{90000};
  std::size_t maxHeaderBytes = 1 << 20;
  // No byte of a request body for this long ends the request; uploads that
  // keep making progress are not limited.
  std::chrono::milliseconds bodyIdle{30000};
  // Open connections at the most. At the cap an idle connection, else one
  // whose request is still arriving, is closed to make room for a new one.
  std::size_t maxConnections = 512;
  // Bytes that unfinished request headers may hold over all connections.
  std::size_t maxPendingHeaderBytes = 32 << 20;
  // The wait after an accept that failed for want of descriptors or memory,
  // doubled on each further failure up to the longest wait.
  std::chrono::milliseconds acceptBackoff{10};
  std::chrono::milliseconds maxAcceptBackoff{1000};
};

// What the listener holds at a moment, for the log and for tests.
struct HttpServerStats {
  std::size_t openConnections = 0;
  std::size_t bodiesWaiting = 0;  // requests waiting for body bytes
  std::size_t pendingHeaderBytes = 0;
  std::uint64_t failedAccepts = 0;
  std::uint64_t shedConnections = 0;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual asio::awaitable<void> serveHttp(Exchange& exchange) = 0;
};

// The io_context of the next accepted connection. Each context it hands out
// is run by one thread, so its connections need no strand.
using ContextPicker = std::function<asio::io_context&()>;

class HttpServer {
 public:
  // Without a picker, connections run on strands of `io`.
  HttpServer(asio::io_context& io, asio::ip::tcp::acceptor acceptor, HttpHandler& handler, HttpLimits limits,
             ContextPicker pick = {}, base::Logger logger = base::Logger());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting on the io_context; returns at once.
  void start();
  // Stops accepting, closes idle connections, waits for active ones until
  // the deadline and then cuts them. Safe to call from any thread that does
  // not run the io_context. Returns an error when connections had to be cut.
  base::Status shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener of a server whose start() never ran.
  void closeUnstarted();
  bool closed() const { return closed_; }
  HttpServerStats stats() const;

 private:
  struct Connection;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> runConnection(std::shared_ptr<Connection> conn);
  void track(const std::shared_ptr<Connection>& conn);
  void untrack(const Connection* conn);
  void setIdle(Connection& conn, bool idle);
  // Closes the idle connection that waited longest, else the oldest one
  // still receiving its request; false when every connection is busy.
  bool shedOne();
  std::size_t liveConnections() const;  // with mu_ held

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  HttpHandler& handler_;
  HttpLimits limits_;
  ContextPicker pick_;
  base::Logger logger_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> pendingHeaderBytes_{0};
  std::atomic<std::uint64_t> failedAccepts_{0};
  std::atomic<std::uint64_t> shed_{0};
  std::uint64_t nextSerial_ = 0;  // guarded by mu_
  std::atomic<bool> acceptEnded_{false};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns_;
};

}  // namespace tavix::http
