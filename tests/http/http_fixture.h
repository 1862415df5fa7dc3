// The bare HTTP transport on a loopback port with a handler of the test's,
// and a small blocking client that speaks raw HTTP/1.1 to it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace tavix::http::testing {

struct Reply {
  int status = 0;
  beast::http::response<beast::http::string_body> msg;
  bool closed = false;  // the server closed the connection after the answer
  std::string header(std::string_view name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return msg.find(name) != msg.end(); }
};

// One client connection; requests are written raw so tests can send what a
// browser never would.
class RawClient {
 public:
  explicit RawClient(unsigned short port, bool connectNow = true) : socket_(io_), port_(port) {
    if (connectNow)
      connect();
    else
      socket_.open(asio::ip::tcp::v4());
  }
  // Connects a client made with connectNow = false: the descriptors it needs
  // are taken before, the connection only now.
  void connect() { socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_)); }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Like send, for a peer that may already have been cut off.
  void trySend(std::string_view bytes) {
    beast::error_code ignored;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
  }
  Reply read(bool head = false) {
    Reply r;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    beast::error_code ec;
    beast::http::read(socket_, buffer_, parser, ec);
    if (ec) {
      r.status = -1;
      return r;
    }
    r.msg = parser.release();
    r.status = r.msg.result_int();
    return r;
  }
  Reply roundTrip(std::string_view bytes, bool head = false) {
    send(bytes);
    return read(head);
  }
  // True when the server has closed its side (a read gives end of stream).
  bool serverClosed() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // Raw bytes until `marker` has arrived (or the server closed).
  std::string readUntil(std::string_view marker) {
    char chunk[4096];
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (have.find(marker) != std::string_view::npos) return std::string(have);
      beast::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return std::string(have);
      auto into = buffer_.prepare(n);
      std::memcpy(into.data(), chunk, n);
      buffer_.commit(n);
    }
  }
  // Raw bytes until the server closes.
  std::string readAll() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      beast::error_code ec;
      size_t n = socket_.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  unsigned short port_;
  beast::flat_buffer buffer_;
};

// The bare HTTP transport on a loopback port with a handler of the test's.
template <class Handler>
class HandlerServer {
 public:
  explicit HandlerServer(HttpLimits limits = {}) : server_(io_, makeAcceptor(), handler_, limits) {
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HandlerServer() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    thread_.join();
  }
  unsigned short port() const { return port_; }
  Handler& handler() { return handler_; }
  HttpServerStats stats() const { return server_.stats(); }
  // Waits (polling, with a generous deadline as a safety net) until the
  // listener's figures satisfy `done`.
  template <class Pred>
  bool waitFor(Pred done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(server_.stats())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  asio::ip::tcp::acceptor makeAcceptor() {
    asio::ip::tcp::acceptor a(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = a.local_endpoint().port();
    return a;
  }
  asio::io_context io_;
  Handler handler_;
  unsigned short port_ = 0;
  HttpServer server_;
  std::thread thread_;
};

inline std::string get(std::string_view path, std::string_view host, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extra) + "\r\n";
}

}  // namespace tavix::http::testing
