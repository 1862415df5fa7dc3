/*
 * Fetches system summaries of connected SSH hosts and times bare TCP connects for the entry list.
 * A collection crosses two pools: the script holds a `collections_` thread, its result goes to the
 * session manager, and an error-free one is then saved to the store on a `blocking_` thread. A
 * refresh starts one collection per active entry and resumes when they have all ended. Pings need
 * no session and report trouble as text in the result.
 */
#include "gateway/ssh/ssh_system_refresh.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/servers/ping.h"
#include "gateway/ssh/ssh_system_info.h"
#include "http/offload.h"
#include "sshclient/address.h"

namespace tavix::gateway {

namespace asio = boost::asio;

SSHSystemRefresh::SSHSystemRefresh(std::shared_ptr<const base::Clock> clock, std::shared_ptr<store::Store> store,
                                   std::shared_ptr<SSHSessionManager> sessions, SSHEntryReader& reader,
                                   asio::thread_pool& blocking, asio::thread_pool& collections, base::Logger logger)
    : clock_(std::move(clock)),
      store_(std::move(store)),
      sessions_(std::move(sessions)),
      reader_(reader),
      blocking_(blocking),
      collections_(collections),
      logger_(std::move(logger)) {}

// `entryId` is taken by value because the refresh starts this coroutine deferred, after its loop
// variable is gone.
asio::awaitable<void> SSHSystemRefresh::collectAndStoreSSHSystemInfo(std::string entryId) {
  auto session = sessions_->active(entryId);
  if (!session || !session->client) co_return;
  // This reference keeps the client alive while the pool thread works on the raw pointer, even if
  // the session ends meanwhile.
  std::shared_ptr<sshclient::Client> client = session->client;
  // Fixed before the offload, so waiting for a free thread uses up the limit: after 2 s in the
  // queue, a 6 s limit leaves the script 4 s.
  const auto deadline = std::chrono::steady_clock::now() + systemInfoLimit_;
  const base::Time started = clock_->now();
  // The pool's threads are the cap on collections running at once.
  model::SSHSystemInfo info =
      co_await http::offload(collections_, [&] { return collectSSHSystemInfo(client.get(), deadline, started); });
  // The session also gets a failed record with its error text; the store does not, so a failure
  // leaves the last good summary in place.
  sessions_->setSystemInfo(entryId, info);
  if (!info.error.empty()) co_return;
  auto st = co_await http::offload(blocking_, [&] { return store_->setSSHSystemInfo(entryId, info); });
  if (!st) logger_.logf("cache SSH system information for %s: %s", entryId.c_str(), st.error().message().c_str());
}

asio::awaitable<void> SSHSystemRefresh::refreshActiveSSHSystemInfo(std::vector<model::SSHEntry> entries) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (const auto& e : entries) {
    if (!sessions_->active(e.id)) continue;
    // Deferred, so no collection starts until the group below is waited on.
    ops.push_back(asio::co_spawn(executor, collectAndStoreSSHSystemInfo(e.id), asio::deferred));
  }
  if (ops.empty()) co_return;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waiting for all means that one collection ending early, even by an exception, does not cancel
  // the others; their outcomes are dropped.
  auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)co_await std::move(waited);
}

// On failure `latencyMs` stays 0, so a caller has to look at `err` before it reads the latency.
asio::awaitable<SSHPingResult> SSHSystemRefresh::probeSSHPing(model::SSHEntry entry) {
  SSHPingResult out;
  const std::string address = sshclient::address(entry.host, entry.port);
  if (address.empty()) {
    out.err = "empty SSH address";
    co_return out;
  }
  auto route = co_await reader_.resolveRoute(entry);
  if (!route) {
    out.err = route.error().message();
    co_return out;
  }
  if (route->bastion) {
    out.err = std::string(kSSHPingThroughBastion);
    co_return out;
  }
  // The route's dialer allows a full SSH dial; a ping gets a short limit.
  TcpPingResult ping = co_await probeTCPPing(address, route->dialer, route::deadlineIn(kSSHPingLimit));
  if (ping.err) {
    out.err = ping.err->message();
    co_return out;
  }
  out.latencyMs = ping.latencyMs;
  co_return out;
}

}  // namespace tavix::gateway
