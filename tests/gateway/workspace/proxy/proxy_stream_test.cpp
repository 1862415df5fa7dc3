// Bodies through the session proxy as they arrive: large downloads and
// uploads byte for byte in bounded memory, held-open streams piece by piece,
// a page that leaves, and a websocket whose first frames ride with the
// handshakes.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_harness.h"
#include "support/heap_growth.h"
#include "support/pattern_body.h"

namespace tavix::gateway {
namespace {

using testing::PageClient;
using testing::ProxyHarness;
using testing::ProxyHarnessOptions;
using testing::RawClient;
using testsupport::patternAt;
using testsupport::patternSha256;
using testsupport::peakHeapGrowth;
using testsupport::readPatternBody;
using testsupport::sendPatternBody;

bool streamSettles(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

std::string maskedTextFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

std::string serverTextFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(payload.size()));
  f.append(payload);
  return f;
}

TEST(SessionProxyStream, LargeBodiesPassByteIdenticalInBoundedMemory) {
  tavix::testing::TempDir dir;
  auto cache = newStaticAssetCache(dir.sub("cache"));
  ASSERT_TRUE(cache);
  ProxyHarness h(ProxyHarnessOptions{.cache = *cache});
  (void)testsupport::patternBlock();  // made before memory is measured

  // One byte over what the cache keeps: it streams through, unstored.
  const size_t download = 33554433;
  testsupport::PatternRead got;
  const size_t downloadGrowth = peakHeapGrowth([&] {
    PageClient page(h.f.port());
    page.send(h.request("GET", "/__proxy/blob-big.js?type=application/javascript&size=" + std::to_string(download)));
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 200u);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(download));
    got = readPatternBody(page);
  });
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.received, download);
  EXPECT_TRUE(got.identical);
  // Held whole, the body alone would take 32 MiB.
  EXPECT_LT(downloadGrowth, size_t{8} << 20);
  EXPECT_EQ(cache->get()->usage().files, 0);

  const size_t upload = 50 * 1024 * 1024;
  std::string answer;
  const size_t uploadGrowth = peakHeapGrowth([&] {
    PageClient page(h.f.port());
    page.send(
        h.request("POST", "/__proxy/upload",
                  "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(upload) + "\r\n"));
    sendPatternBody(page, upload);
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 200u);
    answer = page.readBody();
  });
  EXPECT_EQ(answer, "{\"size\":" + std::to_string(upload) + ",\"sha256\":\"" + patternSha256(upload) + "\"}");
  EXPECT_LT(uploadGrowth, size_t{8} << 20);
  // Exactly what the cache keeps is kept.
  {
    PageClient whole(h.f.port());
    whole.send(h.request("GET", "/__proxy/blob-exact.js?type=application/javascript&size=33554432"));
    ASSERT_TRUE(whole.readHead());
    const auto kept = readPatternBody(whole);
    EXPECT_FALSE(kept.failed);
    EXPECT_EQ(kept.received, 33554432u);
    EXPECT_TRUE(kept.identical);
    EXPECT_EQ(cache->get()->usage().files, 1);
  }
  // Asked again, it comes from the entry's file as the page reads it, and
  // the connection then carries the next request.
  {
    const std::string exact = "/__proxy/blob-exact.js?type=application/javascript&size=33554432";
    PageClient again(h.f.port());
    testsupport::PatternRead hit;
    const size_t hitGrowth = peakHeapGrowth([&] {
      again.send(h.request("GET", exact));
      ASSERT_TRUE(again.readHead());
      EXPECT_EQ(again.header("X-Tavix-Static-Cache"), "hit");
      EXPECT_EQ(again.header("Content-Length"), "33554432");
      hit = readPatternBody(again);
    });
    EXPECT_FALSE(hit.failed);
    EXPECT_EQ(hit.received, 33554432u);
    EXPECT_TRUE(hit.identical);
    EXPECT_LT(hitGrowth, size_t{8} << 20);
    again.send(h.request("GET", "/__proxy/blob-exact.js?type=application/javascript&size=33554432&v=2"));
    ASSERT_TRUE(again.readHead());
    EXPECT_EQ(again.status(), 200u);
    EXPECT_EQ(h.fake->count("GET /__proxy/blob-exact.js"), 2);
  }

  // A chunked upload keeps its framing to the remote.
  PageClient page(h.f.port());
  std::string chunked = h.request("POST", "/__proxy/upload", "Transfer-Encoding: chunked\r\n");
  const std::string part = patternAt(0, 70000);
  for (int i = 0; i < 3; ++i) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  page.send(chunked);
  ASSERT_TRUE(page.readHead());
  const std::string body = page.readBody();
  EXPECT_NE(body.find("\"size\":210000"), std::string::npos) << body;
}

TEST(SessionProxyStream, HeldStreamsArriveBeforeTheRemoteFinishes) {
  ProxyHarness h;
  int n = 0;
  for (const std::string type : {"text/plain", "text/event-stream"}) {
    const std::string id = "s" + std::to_string(n++);
    PageClient page(h.f.port());
    page.send(h.request("GET", "/__proxy/hold?id=" + id + "&type=" + type));
    ASSERT_TRUE(page.readHead()) << type;
    EXPECT_EQ(page.header("Content-Type"), type);
    bool failed = false;
    // The remote holds the rest until released: this piece can only come
    // while the answer is still open.
    EXPECT_EQ(page.readSome(&failed), "first\n") << type;
    ASSERT_FALSE(failed) << type;
    RawClient other(h.f.port());
    EXPECT_EQ(other.roundTrip(h.request("GET", "/__proxy/release?id=" + id)).msg.body(), "{\"released\":true}");
    EXPECT_EQ(page.readBody(), "second\n");
  }
}

TEST(SessionProxyStream, APageThatGoesAwayEndsTheRemoteRequest) {
  ProxyHarness h;
  {
    PageClient page(h.f.port());
    page.send(h.request("GET", "/__proxy/hold?id=gone"));
    ASSERT_TRUE(page.readHead());
    bool failed = false;
    EXPECT_EQ(page.readSome(&failed), "first\n");
    page.close();
  }
  RawClient other(h.f.port());
  EXPECT_TRUE(streamSettles([&] {
    auto r = other.roundTrip(h.request("GET", "/__proxy/closed"));
    return r.msg.body().find("\"gone\"") != std::string::npos;
  }));
}

TEST(SessionProxyStream, WhileTheRemoteThinksAPageThatLeavesEndsItAndANextRequestWaitsItsTurn) {
  ProxyHarness h;
  RawClient other(h.f.port());
  auto closedIds = [&] { return other.roundTrip(h.request("GET", "/__proxy/closed")).msg.body(); };
  {
    PageClient page(h.f.port());
    page.send(h.request("GET", "/__proxy/hold?late=1&id=unanswered"));
    ASSERT_TRUE(streamSettles([&] { return h.fake->count("GET /__proxy/hold") == 1; }));
    page.close();
  }
  EXPECT_TRUE(streamSettles([&] { return closedIds().find("\"unanswered\"") != std::string::npos; }));

  // A pipelining page sends its next request while the remote has not
  // answered the first: the answers come in order on the one connection.
  PageClient page(h.f.port());
  page.send(h.request("GET", "/__proxy/hold?late=1&id=first"));
  ASSERT_TRUE(streamSettles([&] { return h.fake->count("GET /__proxy/hold") == 2; }));
  page.send(h.request("GET", "/__proxy/blob.txt?size=5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(other.roundTrip(h.request("GET", "/__proxy/release?id=first")).msg.body().find("true"), std::string::npos);
  ASSERT_TRUE(page.readHead());
  EXPECT_EQ(page.status(), 200u);
  EXPECT_EQ(page.readBody(), "second\n");
  ASSERT_TRUE(page.readHead());
  EXPECT_EQ(page.readBody(), patternAt(0, 5));
  EXPECT_EQ(closedIds().find("\"first\""), std::string::npos);
}

TEST(SessionProxyStream, WebSocketCarriesTheFramesReadWithBothHandshakes) {
  ProxyHarness h;
  PageClient page(h.f.port());
  // The page's first frame rides in the same packet as its handshake.
  page.send(h.request("GET", "/__proxy/ws",
                      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
            maskedTextFrame("ping"));
  const std::string want = serverTextFrame("hello") + serverTextFrame("ping");
  const std::string raw = page.readRawUntil([&](const std::string& s) {
    const auto end = s.find("\r\n\r\n");
    return end != std::string::npos && s.size() >= end + 4 + want.size();
  });
  const auto end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw;
  const std::string head = raw.substr(0, end + 4);
  EXPECT_TRUE(base::startsWith(head, "HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos);
  // "hello" came with the remote's 101; "ping" is the echo of the frame
  // that came with the page's request.
  EXPECT_EQ(raw.substr(end + 4), want);

  // And the conversation goes on.
  page.send(maskedTextFrame("again"));
  EXPECT_EQ(page.readRawUntil([](const std::string& s) { return s.size() >= 7; }), serverTextFrame("again"));

  const auto handshakes = h.fake->websocketHandshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_TRUE(base::startsWith(handshakes.front().value("Authorization"), "Bearer "));
  EXPECT_EQ(handshakes.front().value("Origin"), h.targetOrigin());
  EXPECT_EQ(handshakes.front().value("Cookie"), "");
}

}  // namespace
}  // namespace tavix::gateway
