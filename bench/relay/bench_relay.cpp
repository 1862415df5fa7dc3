// The terminal relay of an in-process launcher against a websocket straight
// to the same fake remote instance (its terminal in echo mode), from the
// same client code:
//
//   1. round-trip latency of small messages, one at a time, the relay's and
//      the direct socket's turns interleaved so both see the same machine:
//      p50 and p99 of each and what the relay adds;
//   2. echoed messages per second with the client's writes and reads
//      running side by side.
//
//   bench_relay [--round-trips N] [--messages N] [--size BYTES]
#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/launcher.h"
#include "common/percentile.h"
#include "linkclient/client.h"
#include "linkclient/http_url.h"
#include "support/asio_run.h"
#include "support/fake_tavix.h"
#include "support/proxy_peers.h"

namespace {

using namespace tavix;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using bench::ApiClient;
using bench::die;

// Parsing with exceptions off turns a body that is not JSON into a discarded value, so a
// plain-text error page still reaches die with its status and text instead of throwing.
base::Json dataOf(const ApiClient::Reply& r, std::string_view what) {
  auto json = base::Json::parse(r.body, nullptr, false);
  if (r.status != 200 || json.is_discarded() || !json.contains("data")) {
    die(std::string(what) + " answered " + std::to_string(r.status) + ": " + r.body);
  }
  return json["data"];
}

// The client's end of a terminal websocket whose far end echoes.
class EchoSocket {
 public:
  EchoSocket() : ws_(io_) {}

  void open(unsigned short port, const std::string& host, const std::string& target,
            const std::vector<std::pair<beast::http::field, std::string>>& headers) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // Without no_delay, Nagle's algorithm could hold a small write until the previous one is
    // acknowledged, and that wait would show up as latency.
    ws_.next_layer().socket().set_option(asio::ip::tcp::no_delay(true));
    // The decorator runs inside handshake(), so it has to be set before it. It keeps its own copy
    // of the headers because the stream stores it beyond this call.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // 4 << 20 is 4 MiB. A longer incoming message fails the read, and since an echo is as long as
    // its message, this bounds --size too.
    ws_.read_message_max(4 << 20);
    // Receives the server's answer, so that a refused upgrade can be reported with the body that
    // explains it.
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, host, target, ec);
    if (ec) die("websocket to " + host + target + ": " + ec.message() + " " + res.body());
    // This greeting must be taken off the socket here, or the first roundTrip would read it in
    // place of its echo and die.
    if (read() != "ready") die("the terminal did not say it was ready");
  }

  // One message there and its echo back, in microseconds.
  double roundTrip(const std::string& message) {
    const auto start = Clock::now();
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(message), ec);
    if (ec) die("write: " + ec.message());
    const std::string echo = read();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Compared only after the clock has been read, so the check costs no measured time.
    if (echo != message) die("the echo differs from the message");
    return us;
  }

  // `count` messages written one after another while their echoes are read;
  // echoed messages per second.
  double rate(int count, const std::string& message) {
    // Both coroutines run on the one thread inside io_.run(), so this counter needs no lock. They
    // may hold references to these locals because run() returns only once both have finished.
    int echoed = 0;
    const auto start = Clock::now();
    // A websocket stream allows one write and one read to be outstanding together, but not two of
    // either. This coroutine therefore awaits each write before the next, yet never waits for an
    // echo.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          ws_.text(true);
          for (int i = 0; i < count; ++i) {
            auto [ec, n] = co_await ws_.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
            if (ec) die("write: " + ec.message());
          }
        },
        asio::detached);
    // Reading has to go on beside the writes: with a large count, unread echoes would fill the
    // socket buffers and in the end stall the writer as well.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          beast::flat_buffer buf;
          while (echoed < count) {
            auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) die("read: " + ec.message());
            // Only the length is checked here, to keep the loop cheap; roundTrip compares the
            // content.
            if (buf.size() != message.size()) die("an echo differs from its message");
            // async_read appends to the buffer. Without this, the second 32-byte echo would leave
            // 64 bytes there and fail the length check.
            buf.consume(buf.size());
            ++echoed;
          }
        },
        asio::detached);
    // A context that ran out of work stays stopped, and run() would then return at once; restart()
    // lets rate be called again on the same socket.
    io_.restart();
    io_.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return echoed / seconds;
  }

  // Performs the closing handshake. Its outcome is ignored because the measurements are over by
  // then.
  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  // Blocks for one whole message. The buffer is new on each call, so nothing is left over from an
  // earlier one.
  std::string read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) die("read: " + ec.message());
    return beast::buffers_to_string(buf.data());
  }

  // Must stay declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

struct Spread {
  double p50 = 0;
  double p99 = 0;
};

Spread spreadOf(const std::vector<double>& v) { return {bench::percentile(v, 0.50), bench::percentile(v, 0.99)}; }

}  // namespace

int main(int argc, char** argv) {
  int roundTrips = 20000;
  int messages = 100000;
  size_t size = 32;
  const char* usage = "usage: bench_relay [--round-trips N] [--messages N] [--size BYTES]";
  // argc counts the program name, so complete flag and value pairs make it odd: "--size 64" gives
  // 3. An even count means a flag without its value.
  if (argc % 2 == 0) die(usage);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--round-trips") {
      roundTrips = std::atoi(argv[i + 1]);
    } else if (flag == "--messages") {
      messages = std::atoi(argv[i + 1]);
    } else if (flag == "--size") {
      size = static_cast<size_t>(std::atol(argv[i + 1]));
    } else {
      die(usage);
    }
  }
  // atoi turns text that is not a number into 0, which is refused here. With 100 round trips, the
  // slowest one percent is a single sample.
  if (roundTrips < 100 || messages < 1 || size < 1) die("too few round trips, messages or bytes");

  testsupport::FakeTavix fake;
  if (!fake.ready()) die("fake instance did not start: " + fake.log());
  fake.configure({{"terminal", "echo"}});

  // The relay: a saved server, connected, and a terminal ticket of the page.
  bench::Launcher launcher;
  ApiClient api(launcher.port);
  const std::string cookie = launcher.cookie;
  base::Json server = {{"name", "bench"}, {"address", fake.baseUrl()}, {"password", "secret"}, {"save_password", true}};
  const std::string id = dataOf(api.request("POST", "/api/servers", cookie, server.dump()), "add server")["id"];
  dataOf(api.request("POST", "/api/servers/" + id + "/connect", cookie, "{}"), "connect");
  const std::string ticket =
      dataOf(api.request("POST", "/api/servers/" + id + "/terminal/ticket", cookie), "terminal ticket")["ticket"];
  const std::string app = "app.tavix.localhost:" + std::to_string(launcher.port);
  EchoSocket relay;
  relay.open(launcher.port, app, "/api/terminal/ws?ticket=" + ticket,
             {{beast::http::field::origin, "http://" + app}, {beast::http::field::cookie, cookie}});

  // Direct: a session of its own on the same instance and the websocket URL
  // the launcher would dial.
  linkclient::Endpoint ep;
  ep.baseUrl = fake.baseUrl();
  ep.adminPath = "/@admin";
  auto client = linkclient::Client::create(ep);
  if (!client) die("client: " + client.error().message());
  testsupport::IoRunner runner;
  auto login = runner.run((*client)->login("admin", "secret"));
  if (!login) die("login: " + login.error().message());
  // The login's token is used twice: here to obtain the ticket, and below as the bearer header of
  // the websocket request.
  auto remoteTicket = runner.run((*client)->terminalWSTicket(login->Token));
  if (!remoteTicket) die("remote ticket: " + remoteTicket.error().message());
  auto wsUrl = (*client)->terminalWebSocketURL(*remoteTicket, "", 0, 0, 0);
  if (!wsUrl) die("websocket URL: " + wsUrl.error().message());
  auto url = linkclient::parseHttpUrl("http://" + wsUrl->substr(5));
  if (!url) die("websocket URL: " + url.error().message());
  EchoSocket direct;
  direct.open(
      fake.port(), url->hostPort, url->target(),
      {{beast::http::field::origin, fake.baseUrl()}, {beast::http::field::authorization, "Bearer " + login->Token}});

  // A keystroke as the page sends it, padded to the asked size.
  std::string message = R"({"type":"input","data":"l"})";
  // The first resize pads with spaces, which JSON permits after the object: the 27 characters
  // become 32 by default. The second only ever cuts, for sizes below 27; alone it would pad with
  // NUL bytes.
  message.resize(std::max(size, message.size()), ' ');
  message.resize(size);

  {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors in the affinity mask, so a pinned run shows its real share; 0 means
    // the mask could not be read.
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("load average: %s %s %s, cpus this process may use: %d\n", a.c_str(), b.c_str(), c.c_str(), usable);
  }
  std::printf("fake remote: %s (node, terminal in echo mode); message %zu bytes\n\n", fake.baseUrl().c_str(), size);

  // Both paths warm up first (connections, allocators, the fake's JIT).
  for (int i = 0; i < 500; ++i) {
    relay.roundTrip(message);
    direct.roundTrip(message);
  }
  std::vector<double> viaRelay, straight;
  viaRelay.reserve(roundTrips);
  straight.reserve(roundTrips);
  for (int i = 0; i < roundTrips; ++i) {
    viaRelay.push_back(relay.roundTrip(message));
    straight.push_back(direct.roundTrip(message));
  }
  const Spread r = spreadOf(viaRelay);
  const Spread d = spreadOf(straight);
  std::printf("== 1. round trip, one message at a time (%d each, interleaved)\n", roundTrips);
  std::printf("                 relay        direct       added\n");
  // The added column is the difference of two percentiles, not a percentile of paired differences:
  // 120 us against 80 us prints 40.
  std::printf("   p50     %9.1f us  %9.1f us  %9.1f us\n", r.p50, d.p50, r.p50 - d.p50);
  std::printf("   p99     %9.1f us  %9.1f us  %9.1f us   (goal: added p99 <= 1000 us: %s)\n", r.p99, d.p99,
              r.p99 - d.p99, r.p99 - d.p99 <= 1000 ? "met" : "MISSED");

  // Unlike the round trips, the two rates are taken one after the other. Every earlier echo has
  // been read by now, so the count starts on an idle socket.
  const double relayRate = relay.rate(messages, message);
  const double directRate = direct.rate(messages, message);
  std::printf("\n== 2. echoed messages per second (%d messages, writes beside reads)\n", messages);
  std::printf("   relay %10.0f/s   direct %10.0f/s   ratio %.2f\n", relayRate, directRate,
              directRate > 0 ? relayRate / directRate : 0.0);

  relay.close();
  direct.close();
  return 0;
}
