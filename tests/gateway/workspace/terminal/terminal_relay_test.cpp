// The terminal websocket through the launcher to the fake Tavix instance:
// the checks before the upgrade, whole messages both ways up to 2 MiB, the
// closes on either side and on disconnect, and a real shell on a PTY.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "gateway/workspace/terminal/terminal_harness.h"
#include "gateway/workspace/terminal/terminal_relay.h"

namespace tavix::gateway {
namespace {

using testing::RawClient;
using testing::TerminalHarness;
using testing::TerminalPage;

// Drives terminal websockets from a page-side client through the launcher to the fake Tavix
// instance, and one relay by itself on sockets that only take notes. A websocket test fetches a
// ticket over the API, opens the socket with it, and in echo mode reads "ready" first, which shows
// that the remote leg is up. It then sends messages or ends the session from one side and looks at
// what the other side received. Closes reach the fake asynchronously, so the tests poll for them
// before comparing.
std::string wsTarget(const std::string& ticket, const std::string& extra = "") {
  return "/api/terminal/ws?ticket=" + ticket + extra;
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of throwing.
nlohmann::json relayBody(const http::testing::Reply& r) { return nlohmann::json::parse(r.msg.body(), nullptr, false); }

// The closes the fake's terminal websocket received, as "code reason".
std::vector<std::string> remoteCloses(testsupport::FakeTavix& fake) {
  std::vector<std::string> out;
  const nlohmann::json stats = fake.stats();
  // The object is const, so a missing "wsCloses" would not be created by the lookup; the fake has
  // to supply it even before the first close. A close with an empty reason becomes "1000 ", with
  // the trailing space the tests expect.
  for (const auto& c : stats["wsCloses"])
    out.push_back(std::to_string(c["code"].get<int>()) + " " + c["reason"].get<std::string>());
  return out;
}

// A socket that only notes what the relay did to it.
class NotingSocket final : public linkclient::TerminalSocket {
 public:
  // Both sockets of a relay append to the same string, so the log also shows the order of events
  // between them. The string is held by reference and must outlive the sockets.
  NotingSocket(std::string name, std::string& log) : name_(std::move(name)), log_(log) {}
  asio::awaitable<base::Result<Message>> read() override { co_return base::failMsg("closed"); }
  asio::awaitable<base::Status> write(std::string_view, bool) override { co_return base::failMsg("closed"); }
  asio::awaitable<base::Status> sendClose(uint16_t code, std::string reason, route::Deadline) override {
    log_ += name_ + " close " + std::to_string(code) + " " + reason + "; ";
    // Succeeds at once without using the deadline, so the relay never has to wait for a close to
    // be answered.
    co_return base::Status{};
  }
  void setReadLimit(size_t) override {}
  void closeConnection() override { log_ += name_ + " cut; "; }

 private:
  std::string name_;
  std::string& log_;
};

// The session manager lets go of a relay as it asks it to close; the
// close runs later on the relay's executor and must find it alive.
TEST(TerminalRelay, ACloseFromOutsideOutlivesTheLastOtherReference) {
  asio::io_context io;
  std::string log;
  auto relay = std::make_shared<TerminalRelay>(io.get_executor(), std::make_unique<NotingSocket>("page", log),
                                               std::make_unique<NotingSocket>("remote", log));
  // Nothing runs yet, since io.run() comes later. The queued close has to hold its own reference
  // to the relay, because the next line drops the only one the test has.
  relay->closePage(1001, "server session closed", std::chrono::milliseconds(100));
  relay.reset();
  io.run();
  // The close frame precedes the cut, and the remote socket has no entry: closePage acted on the
  // page's side alone.
  EXPECT_EQ(log, "page close 1001 server session closed; page cut; ");
}

TEST(TerminalTicket, NeedsTheCookieAndAConnectedServer) {
  TerminalHarness t;
  auto locked = t.request("POST", "/api/servers/" + t.id + "/terminal/ticket", "", false);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(relayBody(locked)["code"], "locked");

  const std::string ticket = t.ticket();
  EXPECT_EQ(ticket.size(), 32u);
  EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto issued = t.request("POST", "/api/servers/" + t.id + "/terminal/ticket");
  EXPECT_EQ(relayBody(issued)["data"]["expires_in"], 60);

  // Only the session is removed. The cookie is still sent, so the answer is 409 and not the 401
  // from above.
  t.h.f.server().connections().remove(t.id);
  auto gone = t.request("POST", "/api/servers/" + t.id + "/terminal/ticket");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(relayBody(gone)["error"], "connect to this Tavix before opening a terminal");
}

TEST(TerminalWebSocket, ChecksComeInOrderAndAForeignOriginLeavesTheTicket) {
  TerminalHarness t;
  t.h.fake->configure({{"terminal", "echo"}});
  const unsigned short port = t.h.f.port();
  const std::string host = t.h.f.appHost();

  // Not an upgrade.
  auto plain = t.request("GET", wsTarget("x"));
  // The ticket "x" was never issued, yet the answer is not invalid_ticket: the upgrade is checked
  // before the ticket.
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(relayBody(plain)["code"], "websocket_required");

  const std::string ticket = t.ticket();
  struct Case {
    std::string name;
    std::string cookie;
    std::optional<std::string> origin;
    std::string ticket;
    int status;
    std::string code;
  };
  // The first three rows carry the valid ticket, so each is refused for its origin or cookie
  // alone. A nullopt origin sends no Origin header, which is no reason for refusal: the last row
  // gets as far as the ticket check.
  const std::vector<Case> cases = {
      {"foreign origin", t.cookie, "http://evil.example", ticket, 403, "cross_origin_request"},
      {"no cookie", "", std::nullopt, ticket, 401, "locked"},
      {"wrong cookie", "tavix_launcher_session=nope", std::nullopt, ticket, 401, "locked"},
      {"unknown ticket", t.cookie, std::nullopt, "unknown", 401, "invalid_ticket"},
  };
  for (const auto& c : cases) {
    TerminalPage page;
    EXPECT_FALSE(page.open(port, host, wsTarget(c.ticket), c.cookie, c.origin)) << c.name;
    EXPECT_EQ(page.refusal().result_int(), static_cast<unsigned>(c.status)) << c.name;
    // Searches the raw body, so this relies on the JSON being written without a space after the
    // colon.
    EXPECT_NE(page.refusal().body().find("\"code\":\"" + c.code + "\""), std::string::npos)
        << c.name << ": " << page.refusal().body();
  }
  // None of those used the ticket up; this one does.
  TerminalPage page;
  ASSERT_TRUE(page.open(port, host, wsTarget(ticket), t.cookie, "http://" + host)) << page.refusal().body();
  auto ready = page.read();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->data, "ready");
  // The same ticket a second time, with a valid cookie: opening the first socket has used it up.
  TerminalPage again;
  EXPECT_FALSE(again.open(port, host, wsTarget(ticket), t.cookie));
  EXPECT_EQ(again.refusal().result_int(), 401u);

  // A ticket whose session has gone meanwhile.
  const std::string late = t.ticket();
  // Has to come after the ticket is issued, since without a session the ticket request itself
  // would answer 409.
  t.h.f.server().connections().remove(t.id);
  TerminalPage orphan;
  EXPECT_FALSE(orphan.open(port, host, wsTarget(late), t.cookie));
  EXPECT_EQ(orphan.refusal().result_int(), 409u);
}

// A page elsewhere under the parent name can plant a launcher cookie that
// the browser sends before the real one: the ticket is bound to the value
// that unlocks, so the page still gets its terminal.
TEST(TerminalWebSocket, APlantedCookieSentFirstDoesNotStandInForTheSession) {
  TerminalHarness t;
  t.h.fake->configure({{"terminal", "echo"}});
  const std::string cookies = "tavix_launcher_session=planted; " + t.cookie;
  RawClient api(t.h.f.port());
  // Passing false keeps call() from adding its own Cookie line, so the request has a single Cookie
  // header with the planted value in front.
  auto issued = api.roundTrip(
      t.call("POST", "/api/servers/" + t.id + "/terminal/ticket", "", false, "Cookie: " + cookies + "\r\n"));
  ASSERT_EQ(issued.status, 200) << issued.msg.body();
  const std::string ticket = relayBody(issued)["data"].value("ticket", "");

  TerminalPage page;
  // Sends the same two cookies in the same order, so issuing and redeeming the ticket must both
  // settle on the value that unlocks.
  ASSERT_TRUE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(ticket), cookies)) << page.refusal().body();
  auto ready = page.read();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->data, "ready");
}

TEST(TerminalWebSocket, WholeMessagesUpToTwoMiBPassAndALargerOneEndsTheRelay) {
  TerminalHarness t;
  t.h.fake->configure({{"terminal", "echo"}});
  TerminalPage page;
  ASSERT_TRUE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(t.ticket(), "&sid=s%201&offset=7&cols=120"), t.cookie))
      << page.refusal().body();
  ASSERT_EQ(page.read()->data, "ready");
  // The expected query has its keys in alphabetical order and the space of "s%201" rewritten as
  // "+". The ticket's value is copied from the handshake itself, so the comparison checks its
  // place but not its content.
  const auto hs = t.h.fake->websocketHandshakes();
  ASSERT_EQ(hs.size(), 1u);
  // Missing rows reach the remote as 0 (left out); the rest as given.
  EXPECT_EQ(hs[0].query, "?cols=120&offset=7&sid=s+1&ticket=" + hs[0].query.substr(hs[0].query.rfind('=') + 1));
  EXPECT_TRUE(base::startsWith(hs[0].value("Authorization"), "Bearer "));

  ASSERT_TRUE(page.write("{\"type\":\"input\",\"data\":\"ls\\r\"}"));
  auto text = page.read();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "{\"type\":\"input\",\"data\":\"ls\\r\"}");

  std::string big(2 * 1024 * 1024, '\0');
  // The i / 4096 term shifts the pattern by one in each 4096-byte block: byte 0 is 0 and byte 4096
  // is 1. Without it the data would repeat every 256 bytes, and a lost or swapped block could go
  // unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(page.write(big, true));
  auto echoed = page.read();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 2 MiB strings.
  EXPECT_TRUE(echoed->data == big);

  // Now 2097153 bytes, one over the limit. The result of the write is ignored because the relay
  // may end the connection before the write completes; the failing read is what counts.
  big.push_back('x');
  (void)page.write(big, true);
  EXPECT_FALSE(page.read());
  EXPECT_TRUE(testing::waitUntil([&] { return !remoteCloses(*t.h.fake).empty(); }));
  EXPECT_EQ(remoteCloses(*t.h.fake), std::vector<std::string>{"1000 "});
}

TEST(TerminalWebSocket, ThePageClosingClosesTheRemoteWith1000) {
  TerminalHarness t;
  t.h.fake->configure({{"terminal", "echo"}});
  TerminalPage page;
  ASSERT_TRUE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(t.ticket()), t.cookie));
  ASSERT_EQ(page.read()->data, "ready");
  page.close(1001, "tab closed");
  EXPECT_TRUE(testing::waitUntil([&] { return !remoteCloses(*t.h.fake).empty(); }));
  // The page's code 1001 and its reason are not passed on: the remote sees a plain 1000 with an
  // empty reason.
  EXPECT_EQ(remoteCloses(*t.h.fake), std::vector<std::string>{"1000 "});
}

TEST(TerminalWebSocket, DisconnectClosesThePageWith1001AndTheRemoteWith1000) {
  TerminalHarness t;
  t.h.fake->configure({{"terminal", "echo"}});
  TerminalPage page;
  ASSERT_TRUE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(t.ticket()), t.cookie));
  ASSERT_EQ(page.read()->data, "ready");

  auto r = t.request("POST", "/api/servers/" + t.id + "/disconnect");
  EXPECT_EQ(r.status, 200) << r.msg.body();
  // This read has to come before the checks below, since receiving the close frame is what fills
  // in the error and the close reason.
  EXPECT_FALSE(page.read());
  EXPECT_TRUE(page.closedByPeer());
  EXPECT_EQ(page.closeReason().code, 1001);
  EXPECT_EQ(std::string(page.closeReason().reason.c_str()), "server session closed");
  EXPECT_TRUE(testing::waitUntil([&] { return !remoteCloses(*t.h.fake).empty(); }));
  EXPECT_EQ(remoteCloses(*t.h.fake), std::vector<std::string>{"1000 "});
}

TEST(TerminalWebSocket, ARuntimeResetAndShutdownCloseThePageWith1001) {
  // Each pass builds a new harness, because a stopped launcher cannot serve the other case and the
  // fake's list of closes must start empty.
  for (const bool shutdown : {false, true}) {
    TerminalHarness t;
    t.h.fake->configure({{"terminal", "echo"}});
    TerminalPage page;
    ASSERT_TRUE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(t.ticket()), t.cookie));
    ASSERT_EQ(page.read()->data, "ready");
    if (shutdown) {
      EXPECT_TRUE(t.h.f.stop(std::chrono::seconds(20)));
    } else {
      t.h.f.server().servers().resetServerRuntime(t.id);
    }
    EXPECT_FALSE(page.read()) << shutdown;
    // During shutdown the page reads only after the launcher has stopped
    // waiting for its answer and cut the connection; the frame came first.
    if (!shutdown) {
      EXPECT_TRUE(page.closedByPeer());
    }
    EXPECT_EQ(page.closeReason().code, 1001) << shutdown;
    EXPECT_EQ(std::string(page.closeReason().reason.c_str()), "server session closed");
    EXPECT_TRUE(testing::waitUntil([&] { return !remoteCloses(*t.h.fake).empty(); })) << shutdown;
    EXPECT_EQ(remoteCloses(*t.h.fake), std::vector<std::string>{"1000 "}) << shutdown;
  }
}

TEST(TerminalWebSocket, ARefusedRemoteHandshakeAnswers502WithTheRemotesText) {
  TerminalHarness t;
  // The remote's 403 is not handed to the page as a status: the page gets 502, and the body
  // arrives with its surrounding blanks trimmed.
  t.h.fake->configure(
      {{"terminal", "echo"}, {"terminalRefusal", {{"status", 403}, {"body", "  terminal disabled \n"}}}});
  TerminalPage page;
  EXPECT_FALSE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(t.ticket()), t.cookie));
  EXPECT_EQ(page.refusal().result_int(), 502u);
  auto json = nlohmann::json::parse(page.refusal().body(), nullptr, false);
  EXPECT_EQ(json["code"], "terminal_connect_failed");
  EXPECT_EQ(json["error"], "websocket: bad handshake: terminal disabled");
}

// Reads terminal protocol messages until the output gathered so far
// contains `wanted`; the gathered output either way.
std::string outputUntil(TerminalPage& page, std::string_view wanted, std::string* sid = nullptr) {
  std::string out;
  // Searches everything gathered so far, because the wanted text may be split over several
  // messages.
  while (out.find(wanted) == std::string::npos) {
    // A closed socket or the 30-second limit ends the loop too, so callers must check the returned
    // text themselves.
    auto m = page.read();
    if (!m) break;
    auto json = nlohmann::json::parse(m->data, nullptr, false);
    if (json.is_discarded()) continue;
    // Stored only if the message arrives before the wanted output does, as reading stops there.
    if (json["type"] == "sid" && sid) *sid = json["data"];
    if (json["type"] == "output") out += json["data"].get<std::string>();
  }
  return out;
}

TEST(TerminalWebSocket, AShellOnTheRemotesTerminalAnswersAndFollowsResizes) {
  TerminalHarness t;
  TerminalPage page;
  // The fake is not put into echo mode here, so a shell answers. stty prints rows before columns,
  // so cols=90 and rows=33 show up as "33 90".
  ASSERT_TRUE(page.open(t.h.f.port(), t.h.f.appHost(), wsTarget(t.ticket(), "&cols=90&rows=33"), t.cookie));
  std::string sid;
  // In the raw string \r is a JSON escape, which the receiver decodes into the carriage return
  // that submits the line.
  ASSERT_TRUE(page.write(R"({"type":"input","data":"echo relay-$((6*7)); stty size\r"})"));
  // The typed line holds "$((6*7))"; only the shell's answer holds 42.
  std::string out = outputUntil(page, "33 90", &sid);
  EXPECT_NE(out.find("relay-42"), std::string::npos) << out;
  EXPECT_NE(out.find("33 90"), std::string::npos) << out;
  EXPECT_FALSE(sid.empty());

  // Sent ahead of the next stty, so that the shell reports the new size, again rows first: "41
  // 101".
  ASSERT_TRUE(page.write(R"({"type":"resize","cols":101,"rows":41})"));
  ASSERT_TRUE(page.write(R"({"type":"input","data":"stty size\r"})"));
  out = outputUntil(page, "41 101");
  EXPECT_NE(out.find("41 101"), std::string::npos) << out;

  ASSERT_TRUE(page.write(R"({"type":"input","data":"exit\r"})"));
  // Reads on until the socket closes and remembers whether the exit message was among what came,
  // since other output may surround it. The close checks below need the loop to have reached that
  // end.
  bool exited = false;
  while (auto m = page.read()) exited = exited || m->data == R"({"type":"exit"})";
  EXPECT_TRUE(exited);
  // The remote ended the relay; the page hears 1000.
  EXPECT_TRUE(page.closedByPeer());
  EXPECT_EQ(page.closeReason().code, 1000);
}

}  // namespace
}  // namespace tavix::gateway
