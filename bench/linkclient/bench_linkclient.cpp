// Measures Overview calls through one client's kept-alive pool against the
// fake remote instance: sequential latency and the rate of concurrent
// callers, directly and through tinyproxy (HTTP CONNECT) and microsocks
// (SOCKS5) when they are installed.
//
//   bench_linkclient [requests per run, default 2000] [concurrency, default 8]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "linkclient/client.h"
#include "model/records.h"
#include "route/proxy_dial.h"
#include "support/fake_tavix.h"
#include "support/proxy_peers.h"

namespace asio = boost::asio;
using namespace tavix;
using Clock = std::chrono::steady_clock;

namespace {

// Runs io on the calling thread until this one piece of work has its result, which is returned or,
// if the coroutine threw, thrown again here. Work that is still pending in io, such as that of a
// pooled connection, does not hold it up.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> work) {
  auto fut = asio::co_spawn(io, std::move(work), asio::use_future);
  // An io_context that ran out of work in an earlier call stays stopped, and run_one would return
  // 0 at once without this.
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) break;
  }
  return fut.get();
}

struct Figures {
  std::vector<double> latenciesUs;
  double seconds = 0;
  int failures = 0;
  // When the last worker finished. measure takes the end of the run from here, as its own wait
  // notices it only up to a timer step later.
  Clock::time_point lastEnd{};
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is cut down to a whole number and held to the last element: 2000 samples at 0.50
  // give index 1000, and p = 1 gives the largest.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Sends its calls one after another, so the number of workers is the number of calls in flight.
// The workers share f without a lock, because a single thread runs io. The token is taken by value
// and so lives in the coroutine's own frame.
asio::awaitable<void> worker(std::shared_ptr<linkclient::Client> c, std::string token, int n, Figures* f) {
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto r = co_await c->overview(token);
    f->latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // A failed call keeps its latency sample too, so the request count and the percentiles include
    // failures.
    if (!r) ++f->failures;
  }
  f->lastEnd = std::max(f->lastEnd, Clock::now());
}

asio::awaitable<Figures> measure(std::shared_ptr<linkclient::Client> c, std::string token, int total, int workers) {
  Figures f;
  const auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> done;
  // The total is divided among the workers: 2000 requests for 8 callers are 250 each.
  for (int w = 0; w < workers; ++w)
    done.push_back(asio::co_spawn(ex, worker(c, token, total / workers, &f), asio::use_future));
  // Wait without blocking the thread that runs the workers.
  asio::steady_timer t(ex);
  // f is a local that the workers write to through a pointer, so this coroutine must not finish
  // before they all have. Blocking on a future here would stop the only thread that can complete
  // it; the 1 ms timer gives that thread back.
  for (auto& d : done) {
    while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  f.seconds = std::chrono::duration<double>(f.lastEnd - start).count();
  co_return f;
}

void report(const char* route, const char* mode, const Figures& f) {
  std::printf("%-12s %-14s %7zu req  %8.0f req/s  p50 %7.0f us  p95 %7.0f us  p99 %7.0f us  failures %d\n", route, mode,
              f.latenciesUs.size(), static_cast<double>(f.latenciesUs.size()) / f.seconds,
              percentile(f.latenciesUs, 0.50), percentile(f.latenciesUs, 0.95), percentile(f.latenciesUs, 0.99),
              f.failures);
}

route::Dialer proxyDialer(std::string scheme, uint16_t port) {
  model::ProxyConfig proxy;
  proxy.scheme = std::move(scheme);
  proxy.host = "127.0.0.1";
  proxy.port = port;
  // Captures the configuration by value, since the dialer is used long after this function has
  // returned.
  return [proxy](std::string, std::string address, route::Deadline deadline) {
    return route::DialProxy(deadline, {}, proxy, "", std::move(address));
  };
}

void benchRoute(asio::io_context& io, testsupport::FakeTavix& fake, const char* name, route::Dialer dialer, int total,
                int concurrency) {
  linkclient::Endpoint ep;
  ep.baseUrl = fake.baseUrl();
  ep.adminPath = "/@admin";
  ep.dialContext = std::move(dialer);
  auto client = linkclient::Client::create(ep);
  if (!client) {
    std::printf("%s: %s\n", name, client.error().message().c_str());
    return;
  }
  // Logs in once; both runs use the same client and token.
  auto login = runToEnd(io, (*client)->login("admin", "secret"));
  if (!login) {
    std::printf("%s: login failed: %s\n", name, login.error().message().c_str());
    return;
  }
  // Read after the login, so the connections of the login are not in the difference. A figure far
  // below the number of requests shows that connections were reused.
  const int before = fake.stats()["connections"]["total"].get<int>();
  report(name, "sequential", runToEnd(io, measure(*client, login->Token, total, 1)));
  report(name, "concurrent", runToEnd(io, measure(*client, login->Token, total, concurrency)));
  const int after = fake.stats()["connections"]["total"].get<int>();
  std::printf("%-12s connections opened for %d requests: %d\n", name, 2 * total, after - before);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  testsupport::FakeTavix fake;
  if (!fake.ready()) {
    std::fprintf(stderr, "fake instance did not start:\n%s\n", fake.log().c_str());
    return 1;
  }
  asio::io_context io;
  std::printf("Overview through one client, %d requests per run, %d concurrent callers\n", total, concurrency);
  // The direct route passes an empty dialer. The two below run only if their proxy came up, and
  // are otherwise left out without a line.
  benchRoute(io, fake, "direct", {}, total, concurrency);
  testsupport::TinyProxy tiny("", "");
  if (tiny.ready()) benchRoute(io, fake, "http-proxy", proxyDialer("http", tiny.port()), total, concurrency);
  testsupport::MicroSocks socks("", "");
  if (socks.ready()) benchRoute(io, fake, "socks5", proxyDialer("socks5", socks.port()), total, concurrency);
  return 0;
}
