// A body of declared length arrives partly with its head and partly later:
// the reader gets every byte once and in order, a body cut short is an
// error, and the connection carries the next request only when nothing
// came after the body.
#include <gtest/gtest.h>

#include <atomic>

#include "client_harness.h"
#include "support/proxy_peers.h"

namespace tavix::linkclient {
namespace {

using namespace testharness;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string head(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

struct Read {
  std::string body;
  std::string error;
};

// Sends a GET and reads the body in pieces of `piece` bytes until its end
// or an error.
Read fetch(Harness& h, const std::shared_ptr<Client>& cl, std::string url, size_t piece) {
  return h.run([](std::shared_ptr<Client> cl, std::string url, size_t piece) -> boost::asio::awaitable<Read> {
    Read out;
    auto sent = co_await cl->httpClient()->send(getRequest(std::move(url)));
    if (!sent) {
      out.error = "head: " + sent.error().message();
      co_return out;
    }
    std::string buf(piece, '\0');
    for (;;) {
      auto n = co_await (*sent)->read(boost::asio::buffer(buf));
      if (!n) {
        out.error = n.error().message();
        co_return out;
      }
      if (*n == 0) co_return out;
      out.body.append(buf.data(), *n);
    }
  }(cl, std::move(url), piece));
}

TEST(DeclaredLengthBody, ComesWholeInPiecesAndTheConnectionCarriesTheNext) {
  const std::string body = pattern(300 * 1024 + 17);
  // Two answers on one connection, each with its first bytes in the head's
  // write and the rest in a second one.
  ScriptedServer remote([&body](int fd) {
    for (int i = 0; i < 2; ++i) {
      testsupport::readUntil(fd, "\r\n\r\n");
      testsupport::writeAll(fd, head(body.size()) + body.substr(0, 1000));
      testsupport::writeAll(fd, body.substr(1000));
    }
    testsupport::waitForClose(fd, 20s);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(remote.port());
  Harness h;
  auto cl = newClient(base);
  for (size_t piece : {size_t{64 * 1024}, size_t{4096}}) {
    auto got = fetch(h, cl, base + "/big", piece);
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(got.body == body) << "piece " << piece << ": " << got.body.size() << " of " << body.size();
  }
  EXPECT_EQ(remote.accepted(), 1);
}

TEST(DeclaredLengthBody, CutShortIsAnErrorAfterTheBytesThatCame) {
  const std::string body = pattern(5000);
  ScriptedServer remote([&body](int fd) {
    testsupport::readUntil(fd, "\r\n\r\n");
    testsupport::writeAll(fd, head(body.size()) + body.substr(0, 100));
    testsupport::writeAll(fd, body.substr(100, 1000));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(remote.port());
  Harness h;
  auto cl = newClient(base);
  auto got = fetch(h, cl, base + "/short", 64 * 1024);
  EXPECT_EQ(got.error, "unexpected EOF");
  EXPECT_TRUE(got.body == body.substr(0, 1100)) << got.body.size();
}

TEST(DeclaredLengthBody, BytesAfterTheBodyKeepTheConnectionFromTheNextRequest) {
  const std::string body = pattern(70 * 1024);
  std::atomic<int> connections{0};
  ScriptedServer remote([&body, &connections](int fd) {
    const int n = ++connections;
    testsupport::readUntil(fd, "\r\n\r\n");
    testsupport::writeAll(fd, head(body.size()) + body.substr(0, 10));
    // The first connection sends more than it declared: what follows could
    // pass for the next request's answer.
    testsupport::writeAll(fd, body.substr(10) + (n == 1 ? head(5) + "stray" : std::string()));
    testsupport::waitForClose(fd, 20s);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(remote.port());
  Harness h;
  auto cl = newClient(base);
  for (int i = 0; i < 2; ++i) {
    auto got = fetch(h, cl, base + "/x", 64 * 1024);
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(got.body == body) << "request " << i << ": " << got.body.size();
  }
  EXPECT_EQ(remote.accepted(), 2);
}

}  // namespace
}  // namespace tavix::linkclient
