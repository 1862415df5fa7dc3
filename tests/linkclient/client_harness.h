// Shared pieces of the remote client tests: a coroutine runner that stops as
// soon as the work is done (the client's pool keeps an idle-expiry timer),
// and client construction against the fake instance.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "linkclient/client.h"
#include "support/fake_tavix.h"

namespace tavix::linkclient::testharness {

class Harness {
 public:
  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto fut = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    io_.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io_.run_one() == 0) break;
    }
    return fut.get();
  }

  // Lets background work (the pool's sweeper) run for a while.
  void pause(std::chrono::milliseconds d) {
    run([](boost::asio::io_context& io, std::chrono::milliseconds d) -> boost::asio::awaitable<int> {
      boost::asio::steady_timer t(io, d);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return 0;
    }(io_, d));
  }

 private:
  boost::asio::io_context io_;
};

inline std::shared_ptr<Client> newClient(const std::string& baseUrl, Client::Options options = {},
                                         std::string entryQuery = {}, std::string tlsOrigin = {},
                                         std::string tlsFingerprint = {}) {
  Endpoint ep;
  ep.baseUrl = baseUrl;
  ep.adminPath = "/@admin";
  ep.entryQuery = std::move(entryQuery);
  ep.tlsOrigin = std::move(tlsOrigin);
  ep.tlsFingerprint = std::move(tlsFingerprint);
  auto c = Client::create(std::move(ep), std::move(options));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

// Polls a condition for up to a few seconds (the fake counts connections
// asynchronously).
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 100; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A GET of `url` with no headers of the test's own.
inline ClientRequest getRequest(std::string url) {
  ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  return req;
}

inline std::string errText(const base::Status& st) { return st ? std::string() : st.error().message(); }
template <class T>
std::string errText(const base::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace tavix::linkclient::testharness
