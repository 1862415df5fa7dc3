// A launcher server on a loopback port with its own serving thread; the
// raw HTTP/1.1 client comes from the transport's fixture.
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
#include "http/http_fixture.h"
#include "platform/temp_dir.h"
#include "store/store.h"

namespace tavix::gateway::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Drops every line, for tests that do not look at the log.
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
  auto s = store::Store::open(dir, std::move(options));
  // Thrown rather than asserted, because the ASSERT macros cannot return from a function with a
  // result or from a constructor.
  if (!s) throw std::runtime_error(s.error().message());
  return std::shared_ptr<store::Store>(std::move(*s));
}

// Starts a complete server in its constructor and stops it in its destructor. The members are
// destroyed in reverse order, so the server goes before the store, and the folder with the store's
// files goes last.
class LauncherFixture {
 public:
  explicit LauncherFixture(Environment env = {}, http::PageFiles files = defaultFiles()) {
    // Replaces a logger passed in env; a test that wants the log has to build its own server.
    env.logger = quietLogger();
    // The clock is read from env here because env is moved away in the next step; the store and
    // the server thus share one clock.
    store_ = openTestStore(dir_.sub("data"), env.clock);
    auto s = Server::create(store_, nullptr, nullptr, std::move(files), std::move(env));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    if (auto st = server_->listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().message());
    port_ = static_cast<unsigned short>(std::stoi(server_->address().substr(server_->address().rfind(':') + 1)));
    thread_ = std::thread([this] { served_ = server_->serve(); });
  }
  ~LauncherFixture() { stop(); }

  // Can be called again: after the join the thread is no longer joinable, and later calls,
  // including the destructor's, return success. served_ is written by that thread, so read
  // served() only after stop.
  base::Status stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) {
    if (!thread_.joinable()) return {};
    auto st = server_->shutdown(std::chrono::steady_clock::now() + deadline);
    thread_.join();
    return st;
  }

  Server& server() { return *server_; }
  store::Store& store() { return *store_; }
  unsigned short port() const { return port_; }
  std::string appHost() const { return "app.tavix.localhost:" + std::to_string(port_); }
  const base::Status& served() const { return served_; }

  static http::PageFiles defaultFiles() {
    return http::PageFiles({{"index.html", "<!doctype html><title>t</title>"},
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
  // Stays on the real steady clock: advance and set move now() alone, and waits measured by
  // monotonic() take real time.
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

using http::testing::get;
using http::testing::HandlerServer;
using http::testing::RawClient;
using http::testing::Reply;

}  // namespace tavix::gateway::testing
