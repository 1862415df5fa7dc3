// A launcher with one stored, signed-in server whose session leads to the
// fake Tavix instance, the page's launcher cookie, and a page-side terminal
// websocket client whose every wait has a generous safety limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_harness.h"

namespace tavix::gateway::testing {

namespace websocket = beast::websocket;

class TerminalHarness {
 public:
  explicit TerminalHarness(ProxyHarnessOptions options = {.tls = false}) : h(std::move(options)) {
    RawClient api(h.f.port());
    auto unlocked = api.roundTrip(call("POST", "/api/pin/unlock", "{\"pin\":\"123456\"}", false));
    EXPECT_EQ(unlocked.status, 200) << unlocked.msg.body();
    const std::string set = unlocked.header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
    model::Server s;
    s.id = serverIdOf(21);
    s.name = "终端服务器";
    s.address = h.fake->baseUrl();
    s.baseUrl = h.fake->baseUrl();
    s.adminPath = "/@admin";
    s.username = "admin";
    s.route = model::DefaultRoutePolicy();
    auto created = h.f.store().createServer(s);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    id = s.id;
    h.addSession(id, s.name, "1.2.3");
  }

  // One API request of the page (Host and Origin of the launcher's app).
  std::string call(std::string_view method, std::string_view target, std::string_view body = "", bool withCookie = true,
                   std::string_view extra = "") const {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + h.f.appHost() +
                      "\r\nOrigin: http://" + h.f.appHost() + "\r\n";
    if (withCookie) out += "Cookie: " + cookie + "\r\n";
    if (!body.empty())
      out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += std::string(extra) + "\r\n" + std::string(body);
    return out;
  }

  http::testing::Reply request(std::string_view method, std::string_view target, std::string_view body = "",
                               bool withCookie = true) {
    RawClient api(h.f.port());
    return api.roundTrip(call(method, target, body, withCookie));
  }

  std::string ticket() {
    auto r = request("POST", "/api/servers/" + id + "/terminal/ticket");
    EXPECT_EQ(r.status, 200) << r.msg.body();
    auto json = nlohmann::json::parse(r.msg.body(), nullptr, false);
    return json.is_discarded() ? std::string() : json["data"].value("ticket", "");
  }

  ProxyHarness h;
  std::string cookie;
  std::string id;
};

// The page's end of a terminal websocket.
class TerminalPage {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  // Opens the websocket; false when the launcher refused the upgrade
  // (its answer is in refusal()).
  bool open(unsigned short port, const std::string& host, const std::string& target, const std::string& cookie,
            std::optional<std::string> origin = std::nullopt) {
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    ws_.read_message_max(64 << 20);
    beast::error_code ec;
    ws_.next_layer().expires_after(std::chrono::seconds(30));
    ws_.async_handshake(refusal_, host, target, [&](beast::error_code e) { ec = e; });
    run();
    return !ec;
  }
  const websocket::response_type& refusal() const { return refusal_; }

  // The next message, or none once the socket closed or failed.
  std::optional<Message> read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.next_layer().expires_after(std::chrono::seconds(30));
    ws_.async_read(buf, [&](beast::error_code e, size_t) { ec = e; });
    run();
    if (ec) {
      error_ = ec;
      return std::nullopt;
    }
    return Message{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }

  bool write(std::string_view data, bool binary = false) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.next_layer().expires_after(std::chrono::seconds(30));
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, size_t) { ec = e; });
    run();
    return !ec;
  }

  void close(uint16_t code, std::string reason) {
    ws_.next_layer().expires_after(std::chrono::seconds(30));
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws_.async_close(cr, [](beast::error_code) {});
    run();
  }

  // What ended the last failed read: the close frame the launcher sent.
  bool closedByPeer() const { return error_ == websocket::error::closed; }
  websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  void run() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  websocket::response_type refusal_;
  beast::error_code error_;
};

// Waits (polling) until the condition holds; a safety limit only.
inline bool waitUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace tavix::gateway::testing
