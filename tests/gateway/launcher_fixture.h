// A launcher server on a loopback port with its own serving thread, and a
// small blocking client that speaks raw HTTP/1.1 to it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>

#include "gateway/server.h"
#include "platform/temp_dir.h"
#include "store/store.h"

namespace tavix::gateway::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;
  http::response<http::string_body> msg;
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
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  Reply read(bool head = false) {
    Reply r;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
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
  beast::flat_buffer buffer_;
};

struct NullSink : base::LogSink {
  void writeLine(std::string_view) override {}
};

inline base::Logger quietLogger() { return base::Logger(std::make_shared<NullSink>()); }

// A state store in a fresh folder of its own.
inline std::shared_ptr<store::Store> openTestStore(const std::string& dir,
                                                   std::shared_ptr<const base::Clock> clock = nullptr) {
  store::StoreOptions options;
  options.logger = quietLogger();
  options.clock = std::move(clock);
  auto s = store::Store::Open(dir, std::move(options));
  if (!s) throw std::runtime_error(s.error().message());
  return std::shared_ptr<store::Store>(std::move(*s));
}

class LauncherFixture {
 public:
  explicit LauncherFixture(Environment env = {}, PageFiles files = defaultFiles()) {
    env.logger = quietLogger();
    store_ = openTestStore(dir_.sub("data"), env.clock);
    auto s = Server::New(store_, nullptr, nullptr, std::move(files), std::move(env));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    if (auto st = server_->Listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().message());
    port_ = static_cast<unsigned short>(std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1)));
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~LauncherFixture() { stop(); }

  base::Status stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) {
    if (!thread_.joinable()) return {};
    auto st = server_->Shutdown(std::chrono::steady_clock::now() + deadline);
    thread_.join();
    return st;
  }

  Server& server() { return *server_; }
  store::Store& store() { return *store_; }
  unsigned short port() const { return port_; }
  std::string appHost() const { return "app.tavix.localhost:" + std::to_string(port_); }
  const base::Status& served() const { return served_; }

  static PageFiles defaultFiles() {
    return PageFiles({{"index.html", "<!doctype html><title>t</title>"},
                      {"app.js", "'use strict';"},
                      {"app.css", "body{}"},
                      {"favicon.svg", "<svg/>"},
                      {"icon.png", "\x89PNG"},
                      {"fonts/a.woff2", "w2"},
                      {"xterm-LICENSE", "MIT"}});
  }

 private:
  tavix::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
  base::Status served_;
};

// A clock that tests move by hand.
class ManualClock : public base::Clock {
 public:
  explicit ManualClock(base::Time start = base::Time::fromUnix(1'800'000'000)) : now_(start) {}
  base::Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }
  void set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

// The bare HTTP transport on a loopback port with a handler of the test's.
template <class Handler>
class HandlerServer {
 public:
  HandlerServer() : server_(io_, makeAcceptor(), handler_, HttpLimits{}) {
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HandlerServer() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    thread_.join();
  }
  unsigned short port() const { return port_; }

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

}  // namespace tavix::gateway::testing
