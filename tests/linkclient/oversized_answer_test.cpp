// Answers a remote may send to bring the launcher down: header fields too
// long for Beast to hold, chunk lines and trailers without end. Each ends
// its own request with an error value and a closed connection, whichever
// way the answer arrives (directly, through a proxy tunnel, as the answer
// to the terminal's websocket upgrade).
#include <gtest/gtest.h>

#include "client_harness.h"
#include "model/records.h"
#include "route/proxy_dial.h"
#include "support/proxy_peers.h"

namespace tavix::linkclient {
namespace {

using namespace testharness;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A remote that reads one request head and answers with `answer`, then
// waits for the launcher to close the connection.
std::unique_ptr<ScriptedServer> answering(std::string answer) {
  return std::make_unique<ScriptedServer>([answer = std::move(answer)](int fd) {
    testsupport::readUntil(fd, "\r\n\r\n");
    testsupport::writeAll(fd, answer);
    testsupport::waitForClose(fd, 20s);
  });
}

const std::string kLongLine(70 * 1024, 'a');

struct Outcome {
  std::string headError;  // the request failed before its answer's head was read
  std::string bodyError;  // the head arrived, the body failed
  std::string body;
};

Outcome fetch(Harness& h, const std::shared_ptr<Client>& cl, std::string url) {
  return h.run([](std::shared_ptr<Client> cl, std::string url) -> boost::asio::awaitable<Outcome> {
    Outcome out;
    auto sent = co_await cl->httpClient()->send(getRequest(std::move(url)));
    if (!sent) {
      out.headError = sent.error().message();
      co_return out;
    }
    bool more = false;
    auto body = co_await (*sent)->readUpTo(64 * 1024, &more);
    if (body)
      out.body = std::move(*body);
    else
      out.bodyError = body.error().message();
    co_return out;
  }(cl, std::move(url)));
}

TEST(OversizedAnswer, EndsItsRequestWithAnErrorAndClosesTheConnection) {
  struct Case {
    std::string name;
    std::string answer;
    bool failsAtHead;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"field value", "HTTP/1.1 200 OK\r\nX-Big: " + kLongLine + "\r\nContent-Length: 2\r\n\r\nok", true,
       "malformed HTTP response: header limit exceeded"},
      {"field name", "HTTP/1.1 200 OK\r\n" + kLongLine + ": 1\r\nContent-Length: 2\r\n\r\nok", true,
       "malformed HTTP response: header limit exceeded"},
      {"trailer field",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + kLongLine + "\r\n\r\n", false,
       "header limit exceeded"},
      // A chunk line that never ends: the launcher stops reading it once it
      // holds more than the header limit, long before the remote is done.
      {"endless chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(std::size_t{3} << 20, 'x'), false,
       "buffer overflow"},
      {"endless trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + std::string(std::size_t{3} << 20, 'x'),
       false, "buffer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = answering(c.answer);
    Harness h;
    const std::string base = "http://127.0.0.1:" + std::to_string(remote->port());
    auto cl = newClient(base);
    auto out = fetch(h, cl, base + "/@admin/api/session");
    const std::string& error = c.failsAtHead ? out.headError : out.bodyError;
    EXPECT_TRUE(contains(error, c.want)) << "head: " << out.headError << "\nbody: " << out.bodyError;
    EXPECT_TRUE(remote->waitFinished(1)) << "the connection stayed open";
  }
}

TEST(OversizedAnswer, ThroughAProxyTunnel) {
  testsupport::MicroSocks socks("", "");
  ASSERT_TRUE(socks.ready());
  auto remote = answering("HTTP/1.1 200 OK\r\nX-Big: " + kLongLine + "\r\nContent-Length: 2\r\n\r\nok");
  model::ProxyConfig proxy;
  proxy.scheme = "socks5";
  proxy.host = "127.0.0.1";
  proxy.port = socks.port();
  Endpoint ep;
  ep.baseUrl = "http://127.0.0.1:" + std::to_string(remote->port());
  ep.adminPath = "/@admin";
  ep.dialContext = [proxy](std::string, std::string address, route::Deadline deadline) {
    return route::DialProxy(deadline, {}, proxy, "", std::move(address));
  };
  auto cl = Client::create(ep);
  ASSERT_TRUE(cl);
  Harness h;
  auto r = h.run((*cl)->probe());
  EXPECT_TRUE(contains(errText(r.session), "malformed HTTP response: header limit exceeded")) << errText(r.session);
  EXPECT_TRUE(remote->waitFinished(1));
}

TEST(OversizedAnswer, ToTheTerminalUpgrade) {
  auto remote =
      answering("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Big: " + kLongLine +
                "\r\n\r\n");
  auto cl = newClient("http://127.0.0.1:" + std::to_string(remote->port()));
  Harness h;
  auto dial = h.run(cl->dialTerminalWebSocket("token", "ticket", "", 0, 0, 0));
  EXPECT_FALSE(dial.socket);
  EXPECT_TRUE(remote->waitFinished(1));
}

}  // namespace
}  // namespace tavix::linkclient
