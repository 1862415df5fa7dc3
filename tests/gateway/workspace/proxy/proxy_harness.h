// A launcher with one signed-in session whose reverse proxy leads to the fake
// Tavix instance (over TLS with a pinned certificate unless told otherwise),
// and a page-side client that reads answers piece by piece with a time
// limit, so a proxy that holds a stream back fails the test instead of
// hanging it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "gateway/launcher_fixture.h"
#include "gateway/workspace/proxy/proxy.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "linkclient/client.h"
#include "support/fake_tavix.h"
#include "support/test_pki.h"

namespace tavix::gateway::testing {

using testsupport::FakeTavix;

inline std::string serverIdOf(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// One connection of the page, answers read with a time limit.
class PageClient {
 public:
  explicit PageClient(unsigned short port) : stream_(io_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) {
    stream_.expires_after(std::chrono::seconds(20));
    beast::error_code ec;
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, size_t) { ec = e; });
    run();
    ASSERT_FALSE(ec) << ec.message();
  }

  // Reads an answer's head; false on a failure or time-out.
  bool readHead(bool head = false) {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->skip(head);
    stream_.expires_after(std::chrono::seconds(10));
    beast::error_code ec;
    beast::http::async_read_header(stream_, buffer_, *parser_, [&](beast::error_code e, size_t) { ec = e; });
    run();
    return !ec;
  }
  unsigned status() const { return parser_->get().result_int(); }
  std::string header(std::string_view name) const {
    auto it = parser_->get().find(name);
    return it == parser_->get().end() ? std::string() : std::string(it->value());
  }
  std::vector<std::string> headers(std::string_view name) const {
    std::vector<std::string> out;
    auto [a, b] = parser_->get().equal_range(name);
    for (auto it = a; it != b; ++it) out.emplace_back(it->value());
    return out;
  }
  bool has(std::string_view name) const { return parser_->get().find(name) != parser_->get().end(); }
  bool done() const { return parser_->is_done(); }

  // The next body bytes; empty at the end. *failed is set on an error or
  // time-out.
  std::string readSome(bool* failed, size_t max = 64 * 1024) {
    *failed = false;
    if (parser_->is_done()) return {};
    std::string piece(max, '\0');
    for (;;) {
      parser_->get().body().data = piece.data();
      parser_->get().body().size = piece.size();
      stream_.expires_after(std::chrono::seconds(10));
      beast::error_code ec;
      beast::http::async_read_some(stream_, buffer_, *parser_, [&](beast::error_code e, size_t) { ec = e; });
      run();
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        *failed = true;
        return {};
      }
      const size_t got = piece.size() - parser_->get().body().size;
      if (got > 0 || parser_->is_done()) {
        piece.resize(got);
        return piece;
      }
    }
  }

  std::string readBody() {
    std::string out;
    bool failed = false;
    for (;;) {
      std::string p = readSome(&failed);
      EXPECT_FALSE(failed);
      if (p.empty()) return out;
      out += p;
    }
  }

  // Raw bytes (those already read first) until `done` holds for all read
  // so far; what was read either way.
  std::string readRawUntil(const std::function<bool(const std::string&)>& done) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    while (!done(out)) {
      stream_.expires_after(std::chrono::seconds(10));
      beast::error_code ec;
      size_t n = 0;
      stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code e, size_t got) {
        ec = e;
        n = got;
      });
      run();
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  void run() {
    io_.restart();
    io_.run();
  }
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::response_parser<beast::http::buffer_body>> parser_;
};

struct ProxyHarnessOptions {
  bool tls = true;
  bool cookieMode = false;
  std::string remoteVersion = "1.2.3";
  std::shared_ptr<StaticAssetCache> cache;
  // A base URL to use instead of the fake's (nothing signs in then).
  std::string baseUrl;
};

class ProxyHarness {
 public:
  explicit ProxyHarness(ProxyHarnessOptions options = {}) : options_(std::move(options)) {
    RawClient api(f.port());
    auto pin = api.roundTrip("POST /api/pin/setup HTTP/1.1\r\nHost: " + f.appHost() +
                             "\r\nContent-Length: 35\r\n\r\n{\"pin\":\"123456\",\"confirm\":\"123456\"}");
    EXPECT_EQ(pin.status, 200);
    if (options_.baseUrl.empty()) {
      FakeTavix::Options fo;
      if (options_.tls) {
        testsupport::CertProfile profile;
        profile.ipAddresses = {"127.0.0.1"};
        identity_ = testsupport::selfSigned(profile);
        fo.certPem = testsupport::toPem(identity_.chain.front().get());
        fo.keyPem = testsupport::toPem(identity_.key.get());
      }
      fake = std::make_unique<FakeTavix>(fo);
      EXPECT_TRUE(fake->ready()) << fake->log();
      if (options_.cookieMode) fake->configure({{"overrides", {{"GET /@admin/api/link/session", {{"status", 401}}}}}});
    }
    addSession(id, "测试服务器", options_.remoteVersion);
  }

  ~ProxyHarness() { (void)f.stop(); }

  std::string baseUrl() const { return options_.baseUrl.empty() ? fake->baseUrl() : options_.baseUrl; }
  std::string targetOrigin() const { return baseUrl(); }
  std::string appOrigin() const { return "http://" + f.appHost(); }
  std::string hostOf(const std::string& sid) const {
    return "s" + sid + ".tavix.localhost:" + std::to_string(f.port());
  }
  std::string host() const { return hostOf(id); }

  // Signs in (when the fake runs), builds the proxy and registers the
  // session; the page's cookie for its origin is kept in cookies[sid].
  void addSession(const std::string& sid, const std::string& name, const std::string& version) {
    linkclient::Endpoint ep;
    ep.baseUrl = baseUrl();
    ep.adminPath = "/@admin";
    if (options_.tls && fake) {
      ep.tlsOrigin = fake->baseUrl();
      ep.tlsFingerprint = testsupport::spkiSha256(identity_.key.get());
    }
    auto client = linkclient::Client::create(ep);
    ASSERT_TRUE(client) << client.error().message();
    ActiveConnection c;
    c.server.id = sid;
    c.server.name = name;
    c.server.adminPath = "/@admin";
    c.client = *client;
    c.remoteVersion = version;
    if (fake) {
      auto login = asio::co_spawn(f.server().io(), c.client->login("admin", "secret"), asio::use_future).get();
      ASSERT_TRUE(login) << login.error().message();
      c.token = login->Token;
      EXPECT_EQ(c.client->usesBearerAuth(), !options_.cookieMode);
    } else {
      c.token = "unused-token";
    }
    ProxyOptions po;
    po.localOrigin = f.server().connections().remoteOrigin(sid);
    po.appOrigin = appOrigin();
    po.staticCache = options_.cache;
    auto proxy = buildProxy(c, po);
    ASSERT_TRUE(proxy) << proxy.error().message();
    c.proxy = *proxy;
    ASSERT_TRUE(f.server().connections().put(std::move(c)));
    const std::string url = f.server().connections().entryURL(sid, "/");
    RawClient entry(f.port());
    auto entered = entry.roundTrip(get(url.substr(url.find("/.tavix/enter")), hostOf(sid)));
    EXPECT_EQ(entered.status, 302);
    const std::string setCookie = entered.header("Set-Cookie");
    cookies[sid] = setCookie.substr(0, setCookie.find(';'));
  }

  // A request line and headers for the session origin, with the page's
  // access cookie (and `cookie` behind it, when given).
  std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                      std::string_view cookie = "", const std::string& sid = "") const {
    const std::string s = sid.empty() ? id : sid;
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + hostOf(s) +
                      "\r\nCookie: " + cookies.at(s);
    if (!cookie.empty()) out += "; " + std::string(cookie);
    out += "\r\n" + std::string(extra) + "\r\n";
    return out;
  }

  LauncherFixture f;
  std::unique_ptr<FakeTavix> fake;
  std::string id = serverIdOf(7);
  std::map<std::string, std::string> cookies;

 private:
  ProxyHarnessOptions options_;
  testsupport::Identity identity_;
};

}  // namespace tavix::gateway::testing
