// The HTTP/1.1 transport of the launcher's listener: accepts connections,
// reads request headers within their time limit, hands each request to one
// handler and keeps connections alive between requests. Shutdown closes idle
// connections at once and cuts active ones at the deadline.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "http/exchange.h"

namespace tavix::http {

struct HttpLimits {
  std::chrono::milliseconds readHeader{8000};
  std::chrono::milliseconds idle{90000};
  std::size_t maxHeaderBytes = 1 << 20;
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
             ContextPicker pick = {});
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

 private:
  struct Connection;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> runConnection(std::shared_ptr<Connection> conn);
  void track(const std::shared_ptr<Connection>& conn);
  void untrack(const Connection* conn);
  void setIdle(Connection& conn, bool idle);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  HttpHandler& handler_;
  HttpLimits limits_;
  ContextPicker pick_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> acceptEnded_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns_;
};

}  // namespace tavix::http
