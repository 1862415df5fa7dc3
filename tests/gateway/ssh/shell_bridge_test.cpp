// The SSH terminal endpoints and the shell bridge, end to end: the launcher's
// HTTP transport on loopback, a websocket client in the test, and a real
// sshd behind the registered connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "gateway/ssh/shell_bridge.h"
#include "gateway/ssh/ssh_terminal_api.h"
#include "http/http_fixture.h"
#include "http/http_server.h"
#include "http/reply_text.h"
#include "support/asio_run.h"
#include "support/sshd_server.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::SshdServer;
namespace websocket = beast::websocket;

// Opens SSH terminals the way a page does and checks what comes back over the websocket. The
// fixture registers a live SSH connection, starts the HTTP transport on its own thread and issues
// tickets bound to this session cookie. A test spends a ticket in the upgrade request, reads the
// ready message, then sends input or resize messages as JSON and reads shell output as binary
// frames. Tickets and connections live in one registry shared by the API and the tests, which lets
// a test drop a connection under an open terminal.
constexpr const char* kCookie = "good-session-cookie";

// Stands in for the launcher's router and passes on just the two terminal endpoints; other paths
// get 404.
class TerminalRoutes final : public http::HttpHandler {
 public:
  explicit TerminalRoutes(SSHTerminalApi& api) : api_(api) {}
  asio::awaitable<void> serveHttp(http::Exchange& ex) override {
    const std::string prefix = "/api/ssh/entries/";
    if (ex.path() == "/api/ssh/ws") {
      co_await api_.webSocket(ex);
    } else if (base::startsWith(ex.path(), prefix) && base::endsWith(ex.path(), "/ticket")) {
      // The 7 is the length of "/ticket". For /api/ssh/entries/entry-1/ticket, 31 characters less
      // the prefix of 17 and these 7 leave the 7 of entry-1.
      const std::string id = ex.path().substr(prefix.size(), ex.path().size() - prefix.size() - 7);
      co_await api_.ticket(ex, id);
    } else {
      co_await http::replyText(ex, beast::http::status::not_found, "not found");
    }
  }

 private:
  SSHTerminalApi& api_;
};

// One result of a read: either a message, with binary and bytes set, or the end of the socket,
// with closed and the close fields set.
struct Frame {
  bool binary = false;
  std::string bytes;
  bool closed = false;
  int closeCode = 0;
  std::string closeReason;
};

// A page's terminal socket, blocking, with a safety limit on every read.
class PageSocket {
 public:
  explicit PageSocket(unsigned short port) : ws_(io_), port_(port) {}

  // Returns the handshake's error, so a false value means the terminal is open. A failed TCP
  // connect throws instead.
  beast::error_code open(const std::string& query, const std::string& cookie = kCookie) {
    auto& sock = ws_.next_layer();
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    timeval tv{20, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    // The handshake builds the upgrade request itself, so the extra headers have to be added
    // through a decorator. The origin repeats the host to pass the same-origin check, and an empty
    // cookie sends no Cookie header.
    ws_.set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://" + host);
      if (!cookie.empty()) req.set(beast::http::field::cookie, std::string("tavix_launcher_session=") + cookie);
    }));
    beast::error_code ec;
    ws_.handshake(host, "/api/ssh/ws?" + query, ec);
    return ec;
  }

  Frame read() {
    Frame f;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // Any read error counts as the end. The code and reason come from the peer's close frame; if
    // the connection dropped without one, the code stays 0.
    if (ec) {
      f.closed = true;
      f.closeCode = ws_.reason().code;
      f.closeReason = std::string(ws_.reason().reason.c_str());
      return f;
    }
    f.binary = ws_.got_binary();
    f.bytes = beast::buffers_to_string(buf.data());
    return f;
  }

  void sendText(const std::string& text) {
    // The text or binary mode sticks to the stream, so each send sets it again.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void sendBinary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void input(const std::string& data) {
    base::Json j = {{"type", "input"}, {"data", data}};
    sendText(base::dumpJson(j));
  }

  // Output until the pattern matches (its first group) or the socket ends.
  std::string outputUntil(const std::regex& pattern, Frame* end = nullptr) {
    // Output is collected across frames because a match may be split between two of them. Whatever
    // follows the match in the last frame is dropped.
    std::string seen;
    while (true) {
      Frame f = read();
      if (f.closed) {
        if (end != nullptr) *end = f;
        // An early end or a text frame is returned as marked text, so the caller's comparison
        // fails and shows what arrived.
        return "<closed " + std::to_string(f.closeCode) + ">";
      }
      if (!f.binary) return "<text frame: " + f.bytes + ">";
      seen += f.bytes;
      std::smatch m;
      if (std::regex_search(seen, m, pattern)) return m[1].str();
    }
  }

  // The terminal echoes the typed command as well, but the echo reads S1<%s> and has no digits
  // between the brackets, so only printf's result matches. A different n for each call keeps an
  // earlier answer from matching. stty prints rows before columns.
  std::string sttySize(int n) {
    const std::string tag = "S" + std::to_string(n);
    input("printf '" + tag + "<%s>\\n' \"$(stty size)\"\n");
    return outputUntil(std::regex(tag + "<([0-9]+ [0-9]+)>"));
  }

  // Reads (and drops) output until the close message.
  Frame untilClosed() {
    while (true) {
      Frame f = read();
      if (f.closed) return f;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  unsigned short port_;
};

// Each test gets its own sshd, registry and transport, with entry-1 already connected.
class SSHTerminalBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ready()) << sshd_.error();
    registry_ = std::make_shared<SSHSessionManager>(std::make_shared<base::SystemClock>(),
                                                    std::make_shared<base::SystemRandom>());
    // The callback stands for the launcher's lock: it returns the first cookie that names the
    // session, or nothing when locked. That value must be the one tickets are issued for, or they
    // could not be redeemed.
    api_ = std::make_unique<SSHTerminalApi>(registry_,
                                            [](const std::vector<std::string>& cookies) -> std::optional<std::string> {
                                              for (const auto& c : cookies)
                                                if (c == kCookie) return c;
                                              return std::nullopt;
                                            });
    acceptorPortServer();
    connectEntry("entry-1");
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the sessions are closed while the transport's
    // thread is still there to end their bridges.
    if (registry_) registry_->closeAll();
  }

  void acceptorPortServer() { server_ = std::make_unique<TerminalServerWithPort>(*api_); }

  // Makes a real SSH login and registers the client under id; the sshd's own ed25519 fingerprint
  // is given as the host key to expect. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void connectEntry(const std::string& id) {
    model::SSHEntry e;
    e.id = id;
    e.host = "127.0.0.1";
    e.port = sshd_.port();
    e.username = SshdServer::kUser;
    e.authType = "password";
    e.hostKeyFingerprint = sshd_.fingerprint("ed25519");
    sshclient::ConnectOptions o;
    o.entry = e;
    o.deadline = route::deadlineIn(25s);
    sshclient::Secrets s{sshclient::SecretText(SshdServer::password()), {}, {}};
    auto got = io_.run(sshclient::connectWithOptions(std::move(s), std::move(o)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(registry_->addWithRoute(got->client, got->latency, "direct", e));
  }

  // Asks the registry directly and skips the HTTP endpoint. This also yields a ticket for an entry
  // that is not connected, which the refusal test depends on. An empty string means that none was
  // issued.
  std::string ticket(const std::string& entry = "entry-1") {
    auto t = registry_->issueTicket(kCookie, entry);
    return t ? *t : "";
  }

  // The transport with the port read off its acceptor.
  class TerminalServerWithPort {
   public:
    // Port 0 lets the system choose a free port. It has to be read before the acceptor is moved
    // into the server, so port_ is declared between the two.
    explicit TerminalServerWithPort(SSHTerminalApi& api)
        : routes_(api),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port_(acceptor_.local_endpoint().port()),
          server_(io_, std::move(acceptor_), routes_, http::HttpLimits{}) {
      server_.start();
      thread_ = std::thread([this] { io_.run(); });
    }
    ~TerminalServerWithPort() {
      (void)server_.shutdown(std::chrono::steady_clock::now() + 2s);
      // Comes after the shutdown, which needs the running context and gets up to two seconds, and
      // before the join, which waits for run() to return.
      io_.stop();
      thread_.join();
    }
    unsigned short port() const { return port_; }

   private:
    asio::io_context io_;
    TerminalRoutes routes_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
    http::HttpServer server_;
    std::thread thread_;
  };

  SshdServer sshd_{{.hostKeyTypes = {"ed25519"}}};
  testsupport::IoRunner io_;
  std::shared_ptr<SSHSessionManager> registry_;
  std::unique_ptr<SSHTerminalApi> api_;
  // Declared last and so destroyed first: its routes hold a reference to the object in api_, and
  // its thread must have ended before that goes.
  std::unique_ptr<TerminalServerWithPort> server_;
};

// Writes the upgrade by hand so that a test can send a wrong origin or cookie, or leave the header
// out by passing an empty string. The plain reply to a refusal can then be read like any other.
std::string upgradeRequest(unsigned short port, const std::string& query, const std::string& origin,
                           const std::string& cookie) {
  std::string r = "GET /api/ssh/ws?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  if (!cookie.empty()) r += "Cookie: tavix_launcher_session=" + cookie + "\r\n";
  return r + "\r\n";
}

TEST_F(SSHTerminalBridge, RefusalsComeInOrderAndATicketIsSpentByItsFirstUse) {
  const unsigned short port = server_->port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string code;
    std::string message;
  };
  // Carries a valid ticket and lacks only the upgrade, so the missing upgrade has to be what is
  // refused.
  const std::string plainGet =
      "GET /api/ssh/ws?ticket=" + ticket() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Used by two rows whose order matters: the first spends it and gets 409 because entry-2 has no
  // connection, and the second finds it gone and gets 401.
  const std::string forDisconnected = ticket("entry-2");
  const Case cases[] = {
      {"no upgrade", plainGet, 400, "websocket_required", "SSH terminal requires a WebSocket upgrade"},
      {"other origin", upgradeRequest(port, "ticket=" + ticket(), "http://evil.example", kCookie), 403,
       "cross_origin_request", "request origin is not allowed"},
      {"no cookie", upgradeRequest(port, "ticket=" + ticket(), own, ""), 401, "locked", "launcher is locked"},
      {"wrong cookie", upgradeRequest(port, "ticket=" + ticket(), own, "stale"), 401, "locked", "launcher is locked"},
      {"unknown ticket", upgradeRequest(port, "ticket=nope", own, kCookie), 401, "invalid_ticket",
       "SSH terminal ticket is invalid or expired"},
      {"entry not connected", upgradeRequest(port, "ticket=" + forDisconnected, own, kCookie), 409, "ssh_not_connected",
       "SSH 主机连接已关闭"},
      {"ticket already spent", upgradeRequest(port, "ticket=" + forDisconnected, own, kCookie), 401, "invalid_ticket",
       "SSH terminal ticket is invalid or expired"},
  };
  for (const auto& c : cases) {
    http::testing::RawClient client(port);
    auto reply = client.roundTrip(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    auto body = base::parseJson(reply.msg.body());
    ASSERT_TRUE(body.has_value()) << c.name << ": " << reply.msg.body();
    EXPECT_EQ((*body)["code"], c.code) << c.name;
    EXPECT_EQ((*body)["error"], c.message) << c.name;
  }

  // The ticket endpoint.
  const std::string post = "POST /api/ssh/entries/entry-1/ticket HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
  {
    http::testing::RawClient client(port);
    auto reply = client.roundTrip(post + "Cookie: tavix_launcher_session=" + kCookie + "\r\n\r\n");
    ASSERT_EQ(reply.status, 200) << reply.msg.body();
    auto body = base::parseJson(reply.msg.body());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["data"]["expires_in"], 60);
    const std::string issued = (*body)["data"]["ticket"];
    // Redeeming the ticket with the same cookie gives back the entry, which shows that the
    // endpoint bound it to both.
    EXPECT_EQ(registry_->consumeTicket(issued, kCookie), "entry-1");
  }
  {
    http::testing::RawClient client(port);
    auto reply = client.roundTrip(post + "\r\n");
    EXPECT_EQ(reply.status, 401);
  }
  {
    http::testing::RawClient client(port);
    auto reply = client.roundTrip(
        "POST /api/ssh/entries/entry-9/ticket HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 0\r\nCookie: tavix_launcher_session=" +
        std::string(kCookie) + "\r\n\r\n");
    // The endpoint refuses an entry without a connection at once, whereas the registry issued a
    // ticket for one above.
    EXPECT_EQ(reply.status, 409);
    EXPECT_NE(reply.msg.body().find("SSH 主机尚未连接"), std::string::npos);
  }
}

TEST_F(SSHTerminalBridge, RelaysTheShellFollowsResizeAndEndsWithTheShell) {
  PageSocket page(server_->port());
  // Neither size is usable, one not being a number and the other empty, so the terminal starts
  // with 100 columns and 30 rows.
  ASSERT_FALSE(page.open("ticket=" + ticket() + "&cols=abc&rows="));
  Frame ready = page.read();
  EXPECT_FALSE(ready.binary);
  EXPECT_EQ(ready.bytes, "{\"connected\":true,\"entry_id\":\"entry-1\",\"type\":\"ready\"}\n");
  EXPECT_EQ(page.sttySize(1), "30 100");

  // Four messages the bridge has to ignore: no JSON, JSON that is not an object, a resize to zero
  // columns and an unknown type. The size afterwards is still 30 by 100, and the shell still
  // answers.
  page.sendText("this is not json");
  page.sendText("[1,2,3]");
  page.sendText(R"({"type":"resize","cols":0,"rows":40})");
  page.sendText(R"({"type":"unknown","data":"echo should-not-run\n"})");
  EXPECT_EQ(page.sttySize(2), "30 100");
  // Control messages are accepted in binary frames too, and the unknown field does not spoil the
  // resize.
  page.sendBinary(R"({"type":"resize","cols":132,"rows":43,"extra":true})");
  EXPECT_EQ(page.sttySize(3), "43 132");

  // Bytes come through unchanged, including invalid UTF-8 and NUL.
  page.input("printf 'X\\377\\000Y'; echo\n");
  // The NUL is added as a separate string because a literal would end at it. The echo of the
  // command contains the backslash escapes as typed, so only the bytes printf wrote can match.
  EXPECT_EQ(page.outputUntil(std::regex(std::string("(X\xff") + std::string(1, '\0') + "Y)")),
            std::string("X\xff") + std::string(1, '\0') + "Y");

  page.input("exit\n");
  Frame end = page.untilClosed();
  EXPECT_EQ(end.closeCode, 1000);
  EXPECT_EQ(end.closeReason, "");
  // The host stays connected and a new ticket opens a new terminal.
  EXPECT_EQ(registry_->count(), 1u);
  PageSocket second(server_->port());
  ASSERT_FALSE(second.open("ticket=" + ticket() + "&cols=90&rows=20"));
  // The first frame is the ready message and has to be read first, since outputUntil stops at a
  // text frame.
  EXPECT_FALSE(second.read().binary);
  EXPECT_EQ(second.sttySize(4), "20 90");
  // The page's own close message ends the bridge with the same normal code as the shell's exit.
  second.sendText(R"({"type":"close"})");
  EXPECT_EQ(second.untilClosed().closeCode, 1000);
}

// The shell's last output and the end of its channel come together; the
// stream without output (stderr) ends at once, and the stdout bytes still
// queued must reach the page before the close.
TEST_F(SSHTerminalBridge, AShellEndingRightAfterItsOutputDeliversAllOfItBeforeTheClose) {
  PageSocket page(server_->port());
  ASSERT_FALSE(page.open("ticket=" + ticket() + "&cols=80&rows=24"));
  EXPECT_FALSE(page.read().binary);
  // With exec, seq takes the place of the shell, so the channel ends as soon as the last number is
  // written and no prompt follows.
  page.input("stty -echo; exec seq 1 60000\n");
  std::string output;
  Frame end;
  while (true) {
    Frame f = page.read();
    if (f.closed) {
      end = f;
      break;
    }
    output += f.bytes;
  }
  EXPECT_EQ(end.closeCode, 1000);
  // The terminal turns each newline into a carriage return and newline. The leading newline
  // belongs to the line before and makes sure 59999 is matched as a whole line.
  const std::string last = "\n59999\r\n60000\r\n";
  // Has to stop the test when the output is too short, because the subtraction below would wrap
  // around.
  ASSERT_GE(output.size(), last.size());
  EXPECT_EQ(output.substr(output.size() - last.size()), last);
}

TEST_F(SSHTerminalBridge, DroppingTheConnectionClosesEveryTerminalOfItWith1001) {
  connectEntry("entry-2");
  PageSocket a(server_->port()), b(server_->port()), other(server_->port());
  ASSERT_FALSE(a.open("ticket=" + ticket() + "&cols=80&rows=24"));
  ASSERT_FALSE(b.open("ticket=" + ticket() + "&cols=80&rows=24"));
  ASSERT_FALSE(other.open("ticket=" + ticket("entry-2") + "&cols=80&rows=24"));
  for (PageSocket* p : {&a, &b, &other}) ASSERT_FALSE(p->read().binary);  // ready
  // Both bridges are registered once their shells answer.
  EXPECT_EQ(a.sttySize(1), "24 80");
  // Waiting for an answer from both shells makes sure that both bridges are registered before the
  // connection is removed; otherwise one could miss the close.
  EXPECT_EQ(b.sttySize(1), "24 80");

  auto removed = registry_->remove("entry-1");
  ASSERT_TRUE(removed.has_value());
  for (PageSocket* p : {&a, &b}) {
    Frame end = p->untilClosed();
    EXPECT_EQ(end.closeCode, 1001);
    EXPECT_EQ(end.closeReason, "SSH session closed");
  }
  // Removing the entry also ended the SSH client itself, not just its place in the registry.
  EXPECT_FALSE(removed->client->alive());
  // The other entry's terminal goes on.
  EXPECT_EQ(other.sttySize(2), "24 80");
}

TEST_F(SSHTerminalBridge, AMessageOverTwoMebibytesEndsTheBridge) {
  PageSocket page(server_->port());
  ASSERT_FALSE(page.open("ticket=" + ticket()));
  ASSERT_FALSE(page.read().binary);
  // The data alone is exactly as long as the read limit, so the JSON around it takes the message
  // over.
  base::Json j = {{"type", "input"}, {"data", std::string(kSSHTerminalReadLimit, 'a')}};
  page.sendText(base::dumpJson(j));
  // Checks only that the socket ends, not with which code.
  EXPECT_TRUE(page.untilClosed().closed);
  // Only the terminal is lost; the SSH connection stays registered.
  EXPECT_EQ(registry_->count(), 1u);
}

}  // namespace
}  // namespace tavix::gateway
