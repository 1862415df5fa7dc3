// DialProxy against scripted proxies that answer exactly what a case needs:
// request formats, answer parsing, SOCKS5 negotiation, malformed and silent
// peers. Every refused exchange must leave the proxy connection closed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "route/proxy_dial.h"
#include "support/asio_run.h"
#include "support/proxy_peers.h"

namespace tavix::route {
namespace {

namespace asio = boost::asio;
using testsupport::IoRunner;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

// Builds the config for a proxy on loopback. The password is not part of it, since DialProxy takes
// that as a separate argument, and an empty user stands for a proxy entry without a username.
model::ProxyConfig proxyAt(std::string scheme, uint16_t port, std::string user = "") {
  model::ProxyConfig p;
  p.scheme = std::move(scheme);
  p.host = "127.0.0.1";
  p.port = port;
  p.username = std::move(user);
  return p;
}

// What a scripted proxy saw, filled by its handler thread.
struct Seen {
  // Guards bytes, which the proxy's handler thread appends to while the test thread may read it.
  std::mutex mu;
  std::string bytes;
  // Not covered by mu. Each test that checks this flag first calls waitFinished(1), because the
  // dial can return before the handler has noticed the close.
  bool closedByClient = false;
  void add(const std::string& s) {
    std::lock_guard lock(mu);
    bytes += s;
  }
  // Returns a copy made under the lock, so a later add() cannot change what the caller is
  // comparing.
  std::string get() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// Outcome of one dial: the error, or the first bytes read from the tunnel.
struct Outcome {
  // Empty after a successful dial. firstBytes stays empty unless the caller asked for tunnel
  // bytes.
  std::optional<base::Error> error;
  std::string firstBytes;
};

// Runs one DialProxy call to its end on io. The coroutine lambda captures nothing and takes its
// inputs as parameters, because parameters are moved into the coroutine frame while captures stay
// in the closure object, which a suspended coroutine does not keep alive. The connection is a
// local of that coroutine, so even a successful tunnel is closed when the coroutine ends.
Outcome dial(IoRunner& io, model::ProxyConfig proxy, std::string password, std::string target,
             Deadline deadline = deadlineIn(5s), size_t readBytes = 0) {
  return io.run([](model::ProxyConfig proxy, std::string password, std::string target, Deadline deadline,
                   size_t readBytes) -> asio::awaitable<Outcome> {
    // With a null base dialer DialProxy opens the TCP connection to the proxy itself.
    // TheBaseDialerReachesTheProxyOverTcp covers the other case.
    auto conn = co_await DialProxy(deadline, nullptr, proxy, password, target);
    Outcome out;
    if (!conn) {
      out.error = conn.error();
      co_return out;
    }
    if (readBytes > 0) {
      out.firstBytes.resize(readBytes);
      // async_read completes only once the whole buffer is filled, so readBytes must not exceed
      // what the script sends. The deadline is passed to DialProxy alone and does not limit this
      // read.
      co_await asio::async_read(*conn, asio::buffer(out.firstBytes), asio::use_awaitable);
    }
    co_return out;
  }(std::move(proxy), std::move(password), std::move(target), deadline, readBytes));
}

// An HTTP proxy that reads the request header and answers with `answer`.
std::unique_ptr<ScriptedServer> httpProxy(std::string answer, std::shared_ptr<Seen> seen) {
  return std::make_unique<ScriptedServer>([answer, seen](int fd) {
    // A CONNECT request has no body, so the blank line ends it. The bytes are recorded before the
    // answer goes out, which lets a test compare them as soon as a dial has succeeded.
    seen->add(testsupport::readUntil(fd, "\r\n\r\n"));
    testsupport::writeAll(fd, answer);
    // The handler keeps its own end open here, so the close it waits for has to come from the
    // client.
    seen->closedByClient = testsupport::waitForClose(fd, 5s);
  });
}

// Bytes that follow the header in the same packet can land in the buffer used for parsing the
// answer. They belong to the tunnel, and losing them would cut off the banner of a server that
// speaks first.
TEST(DialProxyHttp, SendsOneConnectRequestWithBasicAuthAndHandsOverEarlyTunnelBytes) {
  auto seen = std::make_shared<Seen>();
  // The answer and the target's first bytes arrive in one packet.
  auto proxy = httpProxy("HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nSSH-2.0-banner\r\n", seen);
  IoRunner io;
  // The scheme is in upper case to show that its case does not matter. The password holds a colon
  // and a blank: Basic credentials split at the first colon only, so both must go through
  // unchanged. The 16 bytes asked for are the 14 characters of the banner plus CR LF.
  auto out = dial(io, proxyAt("HTTP", proxy->port(), "alice"), "pa:ss word", "example.test:22", deadlineIn(5s), 16);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.firstBytes, "SSH-2.0-banner\r\n");
  // The whole recorded request is compared, so an added, missing or reordered header fails the
  // test.
  EXPECT_EQ(seen->get(),
            "CONNECT example.test:22 HTTP/1.1\r\nHost: example.test:22\r\n"
            "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic " +
                base::base64StdEncode("alice:pa:ss word") + "\r\n\r\n");
}

TEST(DialProxyHttp, PasswordWithoutUserSendsNoAuthorization) {
  auto seen = std::make_shared<Seen>();
  auto proxy = httpProxy("HTTP/1.1 200 OK\r\n\r\n", seen);
  IoRunner io;
  // The username decides whether HTTP credentials are sent, so "secret" must not appear in any
  // form. The IPv6 target also has to keep its brackets in both the request line and the Host
  // header, or its port could not be told from the address.
  auto out = dial(io, proxyAt("http", proxy->port()), "secret", "[2001:db8::1]:443");
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(seen->get(),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(DialProxyHttp, AnswersMapToErrorValuesAndCloseTheConnection) {
  struct Case {
    std::string answer;
    // Points at one of the shared error kinds. Kind and text are checked separately, since callers
    // can branch on the kind while users read the text.
    const base::ErrorKind* kind;
    std::string text;
  };
  // The status code appears twice in rejections because the text after it is the proxy's own
  // status line without the version, with trailing blanks removed: "403 Forbidden  " gives "HTTP
  // 403 403 Forbidden". The status "2OO" is spelled with letters. The last two rows separate a
  // header that breaks off midway, "unexpected EOF", from an answer with no bytes at all, "EOF".
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", &ErrProxyAuthenticationFailed,
       "proxy authentication failed: HTTP 407"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", &ErrProxyRejectedDestination,
       "proxy rejected the destination: HTTP 502 502 Bad Gateway"},
      {"HTTP/1.0 403 Forbidden  \r\n\r\n", &ErrProxyRejectedDestination,
       "proxy rejected the destination: HTTP 403 403 Forbidden"},
      {"garbage\r\n\r\n", &ErrProxyHandshakeFailed,
       "proxy handshake failed: read CONNECT response: malformed HTTP response \"garbage\""},
      {"HTTP/1.1 2OO OK\r\n\r\n", &ErrProxyHandshakeFailed,
       "proxy handshake failed: read CONNECT response: malformed HTTP status code \"2OO\""},
      {"HTTP/x 200 OK\r\n\r\n", &ErrProxyHandshakeFailed,
       "proxy handshake failed: read CONNECT response: malformed HTTP version \"HTTP/x\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", &ErrProxyHandshakeFailed,
       "proxy handshake failed: read CONNECT response: malformed MIME header line: \"no colon here\""},
      {"HTTP/1.1 200 OK\r\n", &ErrProxyHandshakeFailed,
       "proxy handshake failed: read CONNECT response: unexpected EOF"},
      {"", &ErrProxyHandshakeFailed, "proxy handshake failed: read CONNECT response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto seen = std::make_shared<Seen>();
    // The proxy closes its side after answering, as a real one would.
    auto proxy = std::make_unique<ScriptedServer>([answer = c.answer, seen](int fd) {
      seen->add(testsupport::readUntil(fd, "\r\n\r\n"));
      testsupport::writeAll(fd, answer);
      ::shutdown(fd, SHUT_WR);
      // Only the sending direction was shut down, so the client sees the end of the answer while
      // this side can still watch for the client's own close.
      seen->closedByClient = testsupport::waitForClose(fd, 5s);
    });
    IoRunner io;
    auto out = dial(io, proxyAt("http", proxy->port()), "", "example.test:443");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is(*c.kind));
    EXPECT_EQ(out.error->message(), c.text);
    // Must come before the flag is read, because dial() can return while the handler is still
    // waiting for the close.
    EXPECT_TRUE(proxy->waitFinished(1));
    EXPECT_TRUE(seen->closedByClient);
  }
}

TEST(DialProxyHttp, EchoedAnswerTextIsCutAtACharacterBoundary) {
  auto seen = std::make_shared<Seen>();
  // Each added character takes three bytes in UTF-8. With the leading "x" the boundaries fall at
  // 1, 4, 7 and so on up to 118 and 121, so a cut at a multiple of three bytes would split a
  // character.
  std::string line = "x";
  for (int i = 0; i < 100; ++i) line += "\u4e2d";
  // The long line has no colon, which makes it a malformed header line, and the error for that
  // quotes the line back.
  auto proxy = httpProxy("HTTP/1.1 200 OK\r\n" + line + "\r\n\r\n", seen);
  IoRunner io;
  auto out = dial(io, proxyAt("http", proxy->port()), "", "example.test:443");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(base::validUtf8(out.error->message()));
  // The full line is 301 bytes. What remains is "x" and 39 whole characters, 1 + 39 * 3 = 118
  // bytes; a 40th character would end at byte 121.
  EXPECT_EQ(out.error->message(), "proxy handshake failed: read CONNECT response: malformed MIME header line: " +
                                      base::quote(line.substr(0, 1 + 39 * 3)));
}

TEST(DialProxyHttp, AnswerHeaderIsCappedAt16KiB) {
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  while (manyLines.size() < 20000) manyLines += "X-Filler: " + std::string(100, 'a') + "\r\n";
  manyLines += "\r\n";
  // One field longer than any HTTP parser holds.
  const std::string oneLine = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  // Both shapes must give the same error, whether the total or a single field is too large.
  // Otherwise a parser's own field limit could surface with a different message.
  for (const std::string& answer : {manyLines, oneLine}) {
    auto seen = std::make_shared<Seen>();
    auto proxy = httpProxy(answer, seen);
    IoRunner io;
    auto out = dial(io, proxyAt("http", proxy->port()), "", "example.test:443");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is(ErrProxyHandshakeFailed));
    EXPECT_EQ(out.error->message(), "proxy handshake failed: read CONNECT response: answer header exceeds 16384 bytes");
    EXPECT_TRUE(proxy->waitFinished(1));
    EXPECT_TRUE(seen->closedByClient);
  }
}

TEST(DialProxyHttp, TargetsThatCouldInjectHeadersAreRefusedBeforeAnythingIsSent) {
  // The address goes into the request line and the Host header as text, so a line break would
  // start a new header and a blank would end the request target early. Those characters are
  // reported before the address is split, which is why the first rows complain about characters
  // and not about the port. Ports must be numbers from 1 to 65535, and brackets may hold only an
  // IP address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.test:443\r\nX-Injected: 1", "invalid destination address: control character or blank in address"},
      {"example.test:443 HTTP/1.1", "invalid destination address: control character or blank in address"},
      {"exa\tmple.test:443", "invalid destination address: control character or blank in address"},
      {"example.test", "invalid destination address: address example.test: missing port in address"},
      {"example.test:0", "invalid destination port"},
      {"example.test:65536", "invalid destination port"},
      {"example.test:http", "invalid destination port"},
      {"[not-an-ip]:443", "invalid destination host"},
      {"user@example.test:443", "invalid destination host"},
      {":443", "invalid destination host"},
  };
  for (const auto& [target, detail] : cases) {
    SCOPED_TRACE(target);
    auto seen = std::make_shared<Seen>();
    auto proxy = std::make_unique<ScriptedServer>([seen](int fd) {
      // Asking for a single byte returns as soon as the client sends anything or closes. A leaked
      // request therefore shows up in seen, while a close without data leaves it empty.
      seen->add(testsupport::readExactly(fd, 1));
      seen->closedByClient = true;
    });
    IoRunner io;
    auto out = dial(io, proxyAt("http", proxy->port()), "", target);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is(ErrProxyHandshakeFailed));
    EXPECT_EQ(out.error->message(), "proxy handshake failed: " + detail);
    // The emptiness check below means something only once the handler has finished; before that, a
    // byte could still be on its way.
    EXPECT_TRUE(proxy->waitFinished(1));
    EXPECT_EQ(seen->get(), "") << "nothing may reach the proxy";
  }
}

TEST(DialProxy, BlankTargetFailsBeforeTheProxyIsDialled) {
  auto proxy = std::make_unique<ScriptedServer>([](int) {});
  IoRunner io;
  // A target of blanks counts as empty. It is reported as a connection failure and not as a
  // handshake failure, since no connection is opened, which the accepted() count of zero confirms.
  auto out = dial(io, proxyAt("http", proxy->port()), "", " \t ");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrProxyConnectionFailed));
  EXPECT_EQ(out.error->message(), "proxy connection failed: destination address is empty");
  EXPECT_EQ(proxy->accepted(), 0);
}

TEST(DialProxy, TheBaseDialerReachesTheProxyOverTcp) {
  auto asked = std::make_shared<std::vector<std::string>>();
  // Records what it is asked to dial and then refuses, so the test needs no listening proxy and
  // shows the exact network and address passed on.
  Dialer base = [asked](std::string network, std::string address, Deadline) -> asio::awaitable<base::Result<Conn>> {
    asked->push_back(network + " " + address);
    co_return base::failMsg("base dial refused");
  };
  model::ProxyConfig proxy = proxyAt("socks5", 1080);
  // The blanks around the host must be trimmed and the brackets not doubled when the port is
  // joined on: the dialer has to be asked for "[2001:db8::5]:1080".
  proxy.host = " [2001:db8::5] ";
  IoRunner io;
  auto err = io.run([](Dialer base, model::ProxyConfig proxy) -> asio::awaitable<std::string> {
    auto conn = co_await DialProxy(std::nullopt, base, proxy, "", "target.example:22");
    co_return conn ? std::string("connected") : conn.error().message();
  }(base, proxy));
  // The base dialer's own text is kept, behind the prefix of the connection failure kind.
  EXPECT_EQ(err, "proxy connection failed: base dial refused");
  EXPECT_EQ(*asked, std::vector<std::string>{"tcp [2001:db8::5]:1080"});
}

TEST(DialProxy, UnreachableProxyIsAConnectionFailure) {
  const testsupport::ClosedPort closed;
  const uint16_t port = closed.port();
  IoRunner io;
  auto out = dial(io, proxyAt("socks5", port), "", "example.test:22");
  ASSERT_TRUE(out.error);
  // The failure happens before any proxy bytes are exchanged, so it must not be reported as a
  // handshake failure.
  EXPECT_TRUE(out.error->is(ErrProxyConnectionFailed));
  EXPECT_EQ(out.error->message(),
            "proxy connection failed: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

TEST(DialProxy, UnsupportedSchemeOpensAndClosesTheProxyConnection) {
  auto seen = std::make_shared<Seen>();
  auto proxy =
      std::make_unique<ScriptedServer>([seen](int fd) { seen->closedByClient = testsupport::waitForClose(fd, 5s); });
  IoRunner io;
  // The scheme is trimmed but still unsupported. The handler runs only for an accepted connection,
  // so waitFinished(1) below also shows that the scheme is refused after connecting, which makes
  // closing the socket part of the error path.
  auto out = dial(io, proxyAt(" https ", proxy->port()), "", "example.test:443");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrProxyHandshakeFailed));
  EXPECT_EQ(out.error->message(), "proxy handshake failed: unsupported proxy scheme");
  EXPECT_TRUE(proxy->waitFinished(1));
  EXPECT_TRUE(seen->closedByClient);
}

TEST(DialProxy, SilentProxiesAreCutOffByTheCallersDeadline) {
  // The two schemes stall at different steps: HTTP waits for the answer to its CONNECT request,
  // SOCKS5 for the reply to its greeting. The error text names the step.
  for (const std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    auto seen = std::make_shared<Seen>();
    auto proxy =
        std::make_unique<ScriptedServer>([seen](int fd) { seen->closedByClient = testsupport::waitForClose(fd, 8s); });
    IoRunner io;
    // One second is far below the 8 seconds the handler is willing to wait, so the close it sees
    // comes from the deadline and not from the proxy giving up.
    auto out = dial(io, proxyAt(scheme, proxy->port()), "", "example.test:443", deadlineIn(1s));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is(ErrProxyHandshakeFailed));
    EXPECT_EQ(out.error->message(), scheme == "http" ? "proxy handshake failed: read CONNECT response: i/o timeout"
                                                     : "proxy handshake failed: read greeting: i/o timeout");
    EXPECT_TRUE(proxy->waitFinished(1));
    EXPECT_TRUE(seen->closedByClient);
  }
}

TEST(DialProxy, CancellingTheCallerEndsTheExchange) {
  auto seen = std::make_shared<Seen>();
  auto proxy =
      std::make_unique<ScriptedServer>([seen](int fd) { seen->closedByClient = testsupport::waitForClose(fd, 8s); });
  IoRunner io;
  // No deadline is set, so the cancellation after 300 ms is what ends the wait. Its text,
  // "operation was canceled", must stay distinct from the "i/o timeout" of an expired deadline.
  auto result = io.runCancelledAfter(
      [](uint16_t port) -> asio::awaitable<std::string> {
        auto conn = co_await DialProxy(std::nullopt, nullptr, proxyAt("http", port), "", "example.test:443");
        co_return conn ? std::string("connected") : conn.error().message();
      }(proxy->port()),
      300ms);
  EXPECT_EQ(result, "proxy handshake failed: read CONNECT response: operation was canceled");
  EXPECT_TRUE(proxy->waitFinished(1));
  EXPECT_TRUE(seen->closedByClient);
}

// ---- SOCKS5 ----

struct SocksScript {
  std::string methodReply;   // answer to the greeting
  // An empty reply means different things to the two SOCKS handlers. socksProxy decides from the
  // greeting and methodReply whether to read credentials, while the handler in
  // FailuresMapToErrorValuesAndCloseTheConnection skips reading a message whose reply is empty.
  std::string authReply;     // answer to the credentials (when any are sent)
  std::string connectReply;  // answer to the CONNECT request
  std::string afterConnect;  // tunnel bytes sent right after the reply
};

// Reads each client message in full (by its own length rules) before
// answering, and records what it received.
std::unique_ptr<ScriptedServer> socksProxy(SocksScript script, std::shared_ptr<Seen> seen) {
  return std::make_unique<ScriptedServer>([script, seen](int fd) {
    // Three bytes are a version, a method count of one and that method. A client offering more
    // methods would leave bytes behind that the next read takes for another message.
    std::string greeting = testsupport::readExactly(fd, 3);
    seen->add(greeting);
    testsupport::writeAll(fd, script.methodReply);
    // Credentials follow only if the client offered method 2 and the script selects it. Reading
    // them in other cases would swallow the CONNECT request.
    if (greeting.size() == 3 && greeting[2] == 0x02 && script.methodReply == std::string("\x05\x02", 2)) {
      std::string auth = testsupport::readExactly(fd, 2);
      // The message is version, user length, user, password length, password. The second byte
      // gives the user length, and one more byte is read to get the password length. Without the
      // unsigned cast a length of 255 could become -1, and -1 + 1 would read nothing.
      if (auth.size() == 2) auth += testsupport::readExactly(fd, static_cast<unsigned char>(auth[1]) + 1);
      // The last byte read so far is the password length, so this completes the message. A zero
      // length adds nothing.
      if (auth.size() >= 3) auth += testsupport::readExactly(fd, static_cast<unsigned char>(auth.back()));
      seen->add(auth);
      testsupport::writeAll(fd, script.authReply);
    }
    std::string request = testsupport::readExactly(fd, 4);
    if (request.size() == 4) {
      // The fourth byte selects the address form: 1 is followed by 4 address bytes, 4 by 16, and 3
      // by a length byte and a name. Two port bytes come last in each form, so "host.example"
      // takes 1 + 12 + 2 bytes more.
      const auto type = static_cast<unsigned char>(request[3]);
      if (type == 1) request += testsupport::readExactly(fd, 4 + 2);
      if (type == 4) request += testsupport::readExactly(fd, 16 + 2);
      if (type == 3) {
        std::string len = testsupport::readExactly(fd, 1);
        request += len;
        if (len.size() == 1) request += testsupport::readExactly(fd, static_cast<unsigned char>(len[0]) + 2u);
      }
    }
    seen->add(request);
    // Reply and tunnel bytes go out in one write, so the client may receive them together and must
    // not read past the end of the reply.
    testsupport::writeAll(fd, script.connectReply + script.afterConnect);
    seen->closedByClient = testsupport::waitForClose(fd, 5s);
  });
}

// The lengths are given explicitly because these messages contain zero bytes, at which a string
// built from a plain literal would end.
const std::string kNoAuth("\x05\x00", 2);
const std::string kUserPass("\x05\x02", 2);
const std::string kAuthOk("\x01\x00", 2);
const std::string kOkV4("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);

TEST(DialProxySocks5, EncodesTargetsByAddressType) {
  struct Case {
    std::string target;
    std::string request;
  };
  // An IPv4 address written in IPv6 form must go out as a plain 4-byte address. Ports are
  // big-endian: 8080 is 1f 90 and 443 is 01 bb. The IPv6 row is 4 bytes, 11 zeros and a final 01,
  // 16 in total. A name is sent unresolved behind its length, 0x0c for 12 characters.
  const std::vector<Case> cases = {
      {"[::ffff:10.0.0.1]:80", std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50", 10)},
      {"10.0.0.1:8080", std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x1f\x90", 10)},
      {"[2001:db8::1]:443",
       std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') + std::string("\x01\x01\xbb", 3)},
      {"host.example:22", std::string("\x05\x01\x00\x03\x0c", 5) + "host.example" + std::string("\x00\x16", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto seen = std::make_shared<Seen>();
    auto proxy = socksProxy({kNoAuth, "", kOkV4, ""}, seen);
    IoRunner io;
    auto out = dial(io, proxyAt("socks5", proxy->port()), "", c.target);
    ASSERT_FALSE(out.error) << out.error->message();
    // Without credentials the greeting offers method 0 alone, and the request follows it directly.
    EXPECT_EQ(seen->get(), std::string("\x05\x01\x00", 3) + c.request);
  }
}

TEST(DialProxySocks5, CredentialsAreSentWithLengthBytes) {
  struct Case {
    std::string user, password;
  };
  // Unlike the HTTP case, a password without a user is still sent, with a user length of zero. The
  // second row uses 255 bytes, the longest user that one length byte can describe.
  for (const auto& c : std::vector<Case>{{"", "only-password"}, {std::string(255, 'u'), "pw"}}) {
    auto seen = std::make_shared<Seen>();
    auto proxy = socksProxy({kUserPass, kAuthOk, kOkV4, ""}, seen);
    IoRunner io;
    auto out = dial(io, proxyAt("socks5", proxy->port(), c.user), c.password, "10.0.0.1:22");
    ASSERT_FALSE(out.error) << out.error->message();
    const std::string expected = std::string("\x05\x01\x02\x01", 4) + static_cast<char>(c.user.size()) + c.user +
                                 static_cast<char>(c.password.size()) + c.password;
    // Only the start is compared, because the recorded bytes continue with the CONNECT request.
    EXPECT_EQ(seen->get().substr(0, expected.size()), expected);
  }
}

TEST(DialProxySocks5, TunnelBytesAfterADomainBoundAddressAreKept) {
  auto seen = std::make_shared<Seen>();
  // The bound address here is a 5-byte name, so the reply is 12 bytes long and not the 10 of an
  // IPv4 reply. A client assuming the fixed size would hand the last two reply bytes to the tunnel
  // ahead of "first".
  const std::string reply = std::string("\x05\x00\x00\x03\x05", 5) + "proxy" + std::string("\x00\x50", 2);
  auto proxy = socksProxy({kNoAuth, "", reply, "first"}, seen);
  IoRunner io;
  auto out = dial(io, proxyAt("socks5", proxy->port()), "", "host.example:22", deadlineIn(5s), 5);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.firstBytes, "first");
}

TEST(DialProxySocks5, FailuresMapToErrorValuesAndCloseTheConnection) {
  struct Case {
    std::string name;
    SocksScript script;
    std::string user, password, target;
    const base::ErrorKind* kind;
    // Holds only the part after the kind's own text; the check below joins the two with a colon.
    std::string detail;
  };
  const std::string reply5("\x05\x05\x00\x01\0\0\0\0\0\0", 10);
  const std::string reply9("\x05\x09\x00\x01\0\0\0\0\0\0", 10);
  // Lengths of 256 do not fit the single length byte, whether for user, password or host name.
  // Truncated replies differ by where they stop: two of 16 address bytes give "unexpected EOF",
  // while a complete address with no port byte gives "EOF". In "unexpected method" the proxy picks
  // no authentication although only method 2 was offered, and the client must refuse to go on.
  const std::vector<Case> cases = {
      {"too long",
       {kUserPass, kAuthOk, kOkV4, ""},
       std::string(256, 'u'),
       "pw",
       "10.0.0.1:22",
       &ErrProxyAuthenticationFailed,
       "SOCKS5 credentials are too long"},
      {"password too long",
       {kUserPass, kAuthOk, kOkV4, ""},
       "u",
       std::string(256, 'p'),
       "10.0.0.1:22",
       &ErrProxyAuthenticationFailed,
       "SOCKS5 credentials are too long"},
      {"unexpected method",
       {kNoAuth, "", kOkV4, ""},
       "u",
       "p",
       "10.0.0.1:22",
       &ErrProxyAuthenticationFailed,
       "proxy selected an unexpected authentication method"},
      {"no acceptable",
       {std::string("\x05\xff", 2), "", "", ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyAuthenticationFailed,
       "no acceptable authentication method"},
      {"bad version",
       {std::string("\x04\x00", 2), "", "", ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyHandshakeFailed,
       "invalid SOCKS version"},
      {"rejected credentials",
       {kUserPass, std::string("\x01\x01", 2), kOkV4, ""},
       "u",
       "p",
       "10.0.0.1:22",
       &ErrProxyAuthenticationFailed,
       "SOCKS5 username or password was rejected"},
      {"closed after greeting",
       {std::string("\x05", 1), "", "", ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyHandshakeFailed,
       "read greeting: unexpected EOF"},
      {"port 0", {kNoAuth, "", kOkV4, ""}, "", "", "10.0.0.1:0", &ErrProxyHandshakeFailed, "invalid destination port"},
      {"port 65536",
       {kNoAuth, "", kOkV4, ""},
       "",
       "",
       "10.0.0.1:65536",
       &ErrProxyHandshakeFailed,
       "invalid destination port"},
      {"no port",
       {kNoAuth, "", kOkV4, ""},
       "",
       "",
       "10.0.0.1",
       &ErrProxyHandshakeFailed,
       "invalid destination address: address 10.0.0.1: missing port in address"},
      {"name too long",
       {kNoAuth, "", kOkV4, ""},
       "",
       "",
       std::string(256, 'h') + ":22",
       &ErrProxyHandshakeFailed,
       "invalid destination host"},
      {"refused", {kNoAuth, "", reply5, ""}, "", "", "10.0.0.1:22", &ErrProxyRejectedDestination, "connection refused"},
      {"unknown code",
       {kNoAuth, "", reply9, ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyRejectedDestination,
       "unknown SOCKS5 error"},
      {"bad reply version",
       {kNoAuth, "", std::string("\x04\x00\x00\x01", 4), ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyHandshakeFailed,
       "invalid SOCKS version"},
      {"unknown bound type",
       {kNoAuth, "", std::string("\x05\x00\x00\x09\0\0\0\0\0\0", 10), ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyHandshakeFailed,
       "unknown bound address type"},
      {"short bound address",
       {kNoAuth, "", std::string("\x05\x00\x00\x04\0\0", 6), ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyHandshakeFailed,
       "read bound address: unexpected EOF"},
      {"missing bound port",
       {kNoAuth, "", std::string("\x05\x00\x00\x01\0\0\0\0", 8), ""},
       "",
       "",
       "10.0.0.1:22",
       &ErrProxyHandshakeFailed,
       "read bound port: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    // This proxy closes its side after its scripted answers, so truncated
    // replies end in EOF rather than waiting.
    auto proxy = std::make_unique<ScriptedServer>([script = c.script, seen](int fd) {
      seen->add(testsupport::readExactly(fd, 3));
      testsupport::writeAll(fd, script.methodReply);
      if (!script.authReply.empty()) {
        std::string auth = testsupport::readExactly(fd, 2);
        if (auth.size() == 2) auth += testsupport::readExactly(fd, static_cast<unsigned char>(auth[1]) + 1);
        if (auth.size() >= 3) auth += testsupport::readExactly(fd, static_cast<unsigned char>(auth.back()));
        seen->add(auth);
        testsupport::writeAll(fd, script.authReply);
      }
      if (!script.connectReply.empty()) {
        seen->add(testsupport::readExactly(fd, 10));
        testsupport::writeAll(fd, script.connectReply);
      }
      ::shutdown(fd, SHUT_WR);
      seen->closedByClient = testsupport::waitForClose(fd, 5s);
    });
    IoRunner io;
    auto out = dial(io, proxyAt("socks5", proxy->port(), c.user), c.password, c.target);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is(*c.kind)) << out.error->message();
    EXPECT_EQ(out.error->message(), std::string(c.kind->text) + ": " + c.detail);
    EXPECT_TRUE(proxy->waitFinished(1));
    EXPECT_TRUE(seen->closedByClient);
    if (c.name == "too long" || c.name == "password too long") {
      // The greeting has already gone out when oversized credentials are refused, so exactly its
      // three bytes may be recorded.
      EXPECT_EQ(seen->get(), std::string("\x05\x01\x02", 3)) << "no credentials may be sent";
    }
  }
}

}  // namespace
}  // namespace tavix::route
