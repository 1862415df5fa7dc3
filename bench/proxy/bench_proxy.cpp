// Runs a launcher whose one session proxies to the upstream named on the
// command line, and prints how to reach it: one line of JSON with the
// launcher's port, the session host and its access cookie. Runs until its
// standard input ends.
//
//   bench_proxy --upstream http://127.0.0.1:8080 [--cache DIR] [--version V] [--threads N]
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/log.h"
#include "gateway/server.h"
#include "gateway/workspace/proxy/proxy.h"
#include "linkclient/client.h"
#include "store/store.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tavix;

namespace {

struct Answer {
  int status = 0;
  std::string setCookie;
};

// Sends one finished request over a connection of its own and reads one whole reply. The calls
// without an error code throw if the connection or the reply fails. A reply with no Set-Cookie
// gives an empty string.
Answer httpRoundTrip(unsigned short port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), std::string(res[beast::http::field::set_cookie])};
}

struct Quiet : base::LogSink {
  void writeLine(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::string upstream, cacheDir, version = "1.0.0";
  unsigned threads = 0;
  // Takes flags in pairs with their values and passes over names it does not know. The thread
  // count goes through stoul, which throws on text that is no number.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--upstream") upstream = argv[i + 1];
    if (flag == "--cache") cacheDir = argv[i + 1];
    if (flag == "--version") version = argv[i + 1];
    if (flag == "--threads") threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  if (upstream.empty()) {
    std::cerr << "usage: bench_proxy --upstream URL [--cache DIR] [--version V] [--threads N]\n";
    return 2;
  }
  // The process id in the name keeps runs that are active at the same time apart.
  const auto data = std::filesystem::temp_directory_path() / ("bench-proxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  store::StoreOptions so;
  so.logger = base::Logger(std::make_shared<Quiet>());
  auto st = store::Store::open(data.string(), so);
  if (!st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  gateway::Environment env;
  env.logger = base::Logger(std::make_shared<Quiet>());
  env.ioThreads = threads;
  auto server =
      gateway::Server::create(std::shared_ptr<store::Store>(std::move(*st)), nullptr, nullptr, http::PageFiles(), env);
  // Listening comes before the serving thread, so the address read below already has its port.
  // Port 0 lets the system pick a free one.
  if (!server || !(*server)->listen("127.0.0.1:0")) {
    std::cerr << "launcher did not start\n";
    return 1;
  }
  auto& s = **server;
  std::thread serving([&s] { (void)s.serve(); });
  const std::string address = s.address();
  const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string app = "app.tavix.localhost:" + std::to_string(port);
  const std::string pin = R"({"pin":"123456","confirm":"123456"})";
  // The PIN set-up comes before the session is entered. Content-Length is taken from the body, so
  // the two cannot drift apart.
  httpRoundTrip(port, "POST /api/pin/setup HTTP/1.1\r\nHost: " + app +
                          "\r\nContent-Length: " + std::to_string(pin.size()) + "\r\n\r\n" + pin);

  linkclient::Endpoint ep;
  ep.baseUrl = upstream;
  ep.adminPath = "/@admin";
  auto client = linkclient::Client::create(ep);
  if (!client) {
    std::cerr << client.error().message() << "\n";
    return 1;
  }
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The connection is filled in by hand: no login is sent to the upstream, and the token and
  // remote version are simply set. buildProxy is given the record first, and its result is then
  // added to the same record before put hands that over.
  gateway::ActiveConnection c;
  c.server.id = id;
  c.server.name = "bench";
  c.client = *client;
  c.token = "bench-token";
  c.remoteVersion = version;
  gateway::ProxyOptions po;
  // The session's origin comes from the launcher's own connection table, under the same id that
  // names the session host below.
  po.localOrigin = s.connections().remoteOrigin(id);
  po.appOrigin = "http://" + app;
  // Without --cache the proxy options keep their default for the static cache.
  if (!cacheDir.empty()) {
    auto cache = gateway::newStaticAssetCache(cacheDir);
    if (!cache) {
      std::cerr << cache.error().message() << "\n";
      return 1;
    }
    po.staticCache = *cache;
  }
  auto proxy = gateway::buildProxy(c, po);
  if (!proxy) {
    std::cerr << proxy.error().message() << "\n";
    return 1;
  }
  c.proxy = *proxy;
  (void)s.connections().put(c);
  const std::string host = "s" + id + ".tavix.localhost:" + std::to_string(port);
  const std::string entry = s.connections().entryURL(id, "/");
  // entryURL gives a full URL, while the request line needs only the path. Everything before
  // /.tavix/enter is cut off, and the Host header names the session instead.
  auto entered = httpRoundTrip(port, "GET " + entry.substr(entry.find("/.tavix/enter")) + " HTTP/1.1\r\nHost: " + host +
                                         "\r\nConnection: close\r\n\r\n");
  // Keeps the name=value pair and drops the attributes: a=b; Path=/ becomes a=b, the form a Cookie
  // header takes.
  const std::string cookie = entered.setCookie.substr(0, entered.setCookie.find(';'));
  std::printf("{\"port\":%u,\"host\":\"%s\",\"cookie\":\"%s\"}\n", port, host.c_str(), cookie.c_str());
  // Standard output to a pipe is buffered in full, so without the flush a program waiting for this
  // line would not get it while the launcher runs.
  std::fflush(stdout);

  std::string line;
  // Lines that arrive are read and dropped; only the end of the input ends the wait. A parent
  // process stops the launcher by closing the pipe.
  while (std::getline(std::cin, line)) {
  }
  (void)s.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  // The folder is removed only after the serving thread has ended, so that the launcher is no
  // longer serving from a store whose files are gone.
  serving.join();
  std::filesystem::remove_all(data);
  return 0;
}
