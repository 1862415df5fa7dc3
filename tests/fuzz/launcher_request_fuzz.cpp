// Raw bytes from a local process into the launcher's listener: the HTTP
// transport, the host dispatch, the API router and its handlers, the page
// files and the session hosts. One launcher serves the whole run on a
// loopback port; each input is one connection that sends the bytes, ends
// its side and reads until the launcher closes. Beyond not crashing: the
// launcher must close every such connection by itself (a hang is a finding).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "gateway/server.h"
#include "store/store.h"

namespace {

using namespace tavix;

class DiscardSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

// Fixed bytes, so the launcher's session cookie is the same every run and
// seeds can carry it: "tavix_launcher_session=" followed by the token.
class FixedRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t n) override { return std::string(n, '\x5a'); }
};

struct Launcher {
  std::string dir;
  std::shared_ptr<store::Store> store;
  std::unique_ptr<gateway::Server> server;
  std::thread thread;
  unsigned short port = 0;

  Launcher() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavix-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    base::Logger quiet(std::make_shared<DiscardSink>());
    store::StoreOptions options;
    options.logger = quiet;
    auto opened = store::Store::open(dir + "/data", std::move(options));
    if (!opened) std::abort();
    store = std::shared_ptr<store::Store>(std::move(*opened));
    gateway::Environment env;
    env.logger = quiet;
    env.random = std::make_shared<FixedRandom>();
    env.ioThreads = 2;
    // Body waits end soon after the input does anyway (its end is the
    // connection's); the short limit only bounds a stuck handler.
    env.httpLimits.bodyIdle = std::chrono::seconds(5);
    static const http::PageFiles files(
        {{"index.html", "<!doctype html><title>t</title>"}, {"app.js", "'use strict';"}, {"app.css", "body{}"}});
    auto made = gateway::Server::create(store, nullptr, nullptr, files, std::move(env));
    if (!made) std::abort();
    server = std::move(*made);
    if (!server->listen("127.0.0.1:0")) std::abort();
    const std::string address = server->address();
    port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    thread = std::thread([this] { (void)server->serve(); });
  }
};

Launcher& launcher() {
  // Lives for the whole run; the process ends without tearing it down.
  static Launcher* l = new Launcher();
  return *l;
}

// A failure of the harness or a hang: says which before the run ends.
[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "launcher_request: %s%s%s\n", what, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Launcher& l = launcher();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (connected != 0 && errno == EINTR) {
    // The fuzzer's timer signal cut a connect that waited for room in the
    // launcher's accept queue; the connect goes on and ends when the socket
    // turns writable.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 60000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    connected =
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 && (p.revents & POLLOUT) ? 0 : -1;
    if (error != 0) errno = error;
  }
  if (connected != 0) fail("connect", errno);
  // Write what the launcher takes and read what it answers at the same
  // time: a large answer must not stall a large input.
  size_t sent = 0;
  bool writing = size > 0;
  if (!writing) ::shutdown(fd, SHUT_WR);
  char sink[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, 60000);
    if (ready == 0) fail("the launcher left the connection hanging", 0);
    if (ready < 0) continue;
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == size) {
        writing = false;
        ::shutdown(fd, SHUT_WR);
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return 0;
}
