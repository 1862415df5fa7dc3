#include "gateway/routing/proxy_transaction.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "gateway/routing/route_resolver.h"
#include "http/offload.h"
#include "model/route.h"
#include "route/bounded_io.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// ------------------------------------------------------------------ locks

namespace {

// One coroutine waiting for an owner's lock. The releaser hands the lock
// over by marking it granted and putting a value into its channel; a value
// sent before the waiter starts receiving stays buffered, so no wake-up is
// lost.
struct Waiter {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), wake(ex, 1) {}
  asio::any_io_executor executor;
  Channel wake;
  bool granted = false;  // guarded by Table::mu
};

}  // namespace

struct ProxyOwnerLease::Table {
  struct Owner {
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  mutable std::mutex mu;
  std::map<std::string, Owner, std::less<>> owners;

  void release(const std::string& owner) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      auto it = owners.find(owner);
      if (it == owners.end()) return;
      if (it->second.waiters.empty()) {
        owners.erase(it);
        return;
      }
      next = std::move(it->second.waiters.front());
      it->second.waiters.pop_front();
      next->granted = true;
    }
    // Posted: a lease may go while its context shuts down, when the
    // channels have dropped their waiting operations (a post is then
    // discarded unrun).
    asio::post(next->executor, [next] { next->wake.try_send(boost::system::error_code{}); });
  }

  // A waiting frame destroyed unresumed: it leaves the queue, or passes on a
  // turn that had reached it.
  void abandon(const std::string& owner, const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mu);
      if (!waiter->granted) {
        auto it = owners.find(owner);
        if (it != owners.end()) std::erase(it->second.waiters, waiter);
        return;
      }
    }
    release(owner);
  }
};

ProxyOwnerLease& ProxyOwnerLease::operator=(ProxyOwnerLease&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    owner_ = std::move(other.owner_);
    other.table_.reset();
  }
  return *this;
}

void ProxyOwnerLease::release() {
  if (!table_) return;
  auto table = std::move(table_);
  table_.reset();
  table->release(owner_);
}

ProxyRouteLocks::ProxyRouteLocks() : table_(std::make_shared<ProxyOwnerLease::Table>()) {}

bool ProxyRouteLocks::busy(std::string_view ownerId) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->owners.find(ownerId);
  return it != table_->owners.end() && it->second.held;
}

asio::awaitable<base::Result<ProxyOwnerLease>> ProxyRouteLocks::acquire(std::string ownerId, route::Deadline deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(table_->mu);
    auto& owner = table_->owners[ownerId];
    if (!owner.held) {
      owner.held = true;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      owner.waiters.push_back(waiter);
    }
  }
  if (!waiter) co_return ProxyOwnerLease(table_, std::move(ownerId));

  struct Abandoned {
    std::shared_ptr<ProxyOwnerLease::Table> table;
    std::string owner;
    std::shared_ptr<Waiter> waiter;
    ~Abandoned() {
      if (waiter) table->abandon(owner, waiter);
    }
  } abandoned{table_, ownerId, waiter};
  auto [ec] = co_await route::withDeadline(waiter->wake.async_receive(asio::deferred), deadline);
  abandoned.waiter.reset();
  {
    std::lock_guard lock(table_->mu);
    // A grant that raced with the deadline or a cancellation still counts:
    // the lock is ours and goes back through the lease.
    if (waiter->granted) co_return ProxyOwnerLease(table_, std::move(ownerId));
    auto it = table_->owners.find(ownerId);
    if (it != table_->owners.end()) std::erase(it->second.waiters, waiter);
  }
  // A cancelled channel wait reports the channel's own code, so the
  // deadline is judged by the clock.
  if (ec == asio::error::timed_out || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
    co_return base::failMsg("another change of the connection route of " + ownerId + " is still in progress");
  }
  co_return base::failMsg("context canceled");
}

// ------------------------------------------------------------ transaction

struct ProxyRouteTransaction::State {
  std::shared_ptr<security::ProxySecretStore> secrets;
  std::string id;
  model::RoutePolicy route;
  model::ProxySecret previous;
  bool hadPrevious = false;
  // The previous file as stored, put back as it was on rollback.
  std::optional<std::string> sealedPrevious;
  model::ProxySecret next;
  proxyMutationKind mutation = proxyMutationKind::none;
  bool applied = false;
  ProxyOwnerLease lease;

  ~State() {
    OPENSSL_cleanse(previous.password.data(), previous.password.size());
    OPENSSL_cleanse(next.password.data(), next.password.size());
  }
};

ProxyRouteTransaction::ProxyRouteTransaction() : s_(std::make_unique<State>()) {}
ProxyRouteTransaction::~ProxyRouteTransaction() = default;
ProxyRouteTransaction::ProxyRouteTransaction(ProxyRouteTransaction&&) noexcept = default;
ProxyRouteTransaction& ProxyRouteTransaction::operator=(ProxyRouteTransaction&&) noexcept = default;

const model::RoutePolicy& ProxyRouteTransaction::route() const { return s_->route; }
const std::string& ProxyRouteTransaction::ownerId() const { return s_->id; }
proxyMutationKind ProxyRouteTransaction::mutation() const { return s_->mutation; }
bool ProxyRouteTransaction::applied() const { return s_->applied; }
bool ProxyRouteTransaction::holdsLease() const { return s_->lease.held(); }

base::Status ProxyRouteTransaction::Apply() {
  State& s = *s_;
  if (s.applied || s.mutation == proxyMutationKind::none || !s.secrets) return {};
  base::Status st = s.mutation == proxyMutationKind::set ? s.secrets->Set(s.id, s.next) : s.secrets->Delete(s.id);
  if (!st) return st;
  s.applied = true;
  return {};
}

base::Status ProxyRouteTransaction::Rollback() {
  State& s = *s_;
  if (s.applied) {
    base::Status st;
    if (!s.hadPrevious) {
      st = s.secrets->Delete(s.id);
    } else if (!s.sealedPrevious || !s.secrets->RestoreSealed(s.id, *s.sealedPrevious)) {
      st = s.secrets->Set(s.id, s.previous);
    }
    if (!st) return st;
    s.applied = false;
  }
  s.lease.release();
  return {};
}

void ProxyRouteTransaction::Commit() {
  s_->applied = false;
  s_->lease.release();
}

bool proxySavePassword(std::optional<bool> requested, const model::RoutePolicy& newRoute, bool fallback) {
  if (requested) return *requested;
  const model::RoutePolicy r = model::NormalizeRoutePolicy(newRoute);
  if (r.mode == "proxy") return r.proxy.savePassword;
  return fallback;
}

base::Result<ProxyRouteTransaction> planProxyRoute(std::shared_ptr<security::ProxySecretStore> secrets,
                                                   ProxyOwnerLease lease, std::string ownerId,
                                                   std::string_view typedPassword, bool savePassword,
                                                   const model::RoutePolicy& oldRoute,
                                                   const model::RoutePolicy& newRoute) {
  ProxyRouteTransaction tx;
  ProxyRouteTransaction::State& s = *tx.s_;
  s.secrets = std::move(secrets);
  s.id = std::move(ownerId);
  s.lease = std::move(lease);
  s.route = model::NormalizeRoutePolicy(newRoute);
  const bool proxy = s.route.mode == "proxy";
  if (!proxy) s.route.proxy = model::ProxyConfig{};

  if (!s.secrets) {
    if (proxy && savePassword) return base::failMsg("saved proxy password storage is unavailable");
    if (proxy) {
      s.route.proxy.savePassword = false;
      s.route.proxy.secretRevision = 0;
    }
    return tx;
  }

  auto found = s.secrets->Get(s.id);
  if (!found) return base::fail(base::Error::wrap("read saved proxy password: ", found.error()));
  if (*found) {
    s.previous = std::move(**found);
    s.hadPrevious = true;
    if (auto sealed = s.secrets->SealedCopy(s.id); sealed && *sealed) s.sealedPrevious = std::move(**sealed);
  }

  if (proxy && savePassword) {
    const model::RoutePolicy old = model::NormalizeRoutePolicy(oldRoute);
    const int64_t base = old.proxy.secretRevision;
    int64_t revision;
    if (!typedPassword.empty()) {
      s.next.password = std::string(typedPassword);
      s.mutation = proxyMutationKind::set;
      revision = base + 1;
    } else {
      if (!s.hadPrevious) return base::failMsg(std::string(kProxyPasswordRequired));
      // The saved password was typed for the old proxy; keeping it for
      // another proxy would hand it to a server it was never meant for.
      if (old.mode != "proxy" || !sameProxyTarget(old.proxy, s.route.proxy)) {
        return base::failMsg(std::string(kProxyPasswordRequiredForNewTarget));
      }
      s.next = s.previous;
      revision = std::max<int64_t>(base, 1);
    }
    s.route.proxy.savePassword = true;
    s.route.proxy.secretRevision = revision;
  } else if (proxy) {
    s.route.proxy.savePassword = false;
    s.route.proxy.secretRevision = 0;
    if (s.hadPrevious) s.mutation = proxyMutationKind::del;
  } else if (s.hadPrevious) {
    s.mutation = proxyMutationKind::del;
  }
  return tx;
}

// ---------------------------------------------------------------- changes

ProxyRouteChanges::ProxyRouteChanges(unsigned threads) : pool_(std::max(1u, threads)) {}

ProxyRouteChanges::~ProxyRouteChanges() { pool_.join(); }

asio::awaitable<base::Result<ProxyRouteTransaction>> ProxyRouteChanges::prepare(
    std::shared_ptr<security::ProxySecretStore> secrets, std::string ownerId, std::string typedPassword,
    bool savePassword, StoredRouteReader storedRoute, model::RoutePolicy newRoute, route::Deadline deadline) {
  auto lease = co_await locks_.acquire(ownerId, deadline);
  if (!lease) {
    OPENSSL_cleanse(typedPassword.data(), typedPassword.size());
    co_return base::fail(lease.error());
  }
  auto planned = co_await http::offload(pool_, [&]() -> base::Result<ProxyRouteTransaction> {
    auto oldRoute = storedRoute();
    if (!oldRoute) return base::fail(oldRoute.error());
    return planProxyRoute(secrets, std::move(*lease), ownerId, typedPassword, savePassword, *oldRoute, newRoute);
  });
  OPENSSL_cleanse(typedPassword.data(), typedPassword.size());
  co_return planned;
}

asio::awaitable<base::Status> ProxyRouteChanges::apply(ProxyRouteTransaction& tx) {
  co_return co_await http::offload(pool_, [&] { return tx.Apply(); });
}

asio::awaitable<base::Status> ProxyRouteChanges::rollback(ProxyRouteTransaction& tx) {
  co_return co_await http::offload(pool_, [&] { return tx.Rollback(); });
}

asio::awaitable<base::Status> ProxyRouteChanges::deleteSecret(std::shared_ptr<security::ProxySecretStore> secrets,
                                                              std::string ownerId, route::Deadline deadline) {
  if (!secrets) co_return base::Status{};
  auto lease = co_await locks_.acquire(ownerId, deadline);
  if (!lease) co_return base::fail(lease.error());
  co_return co_await http::offload(pool_, [&] { return secrets->Delete(ownerId); });
}

}  // namespace tavix::gateway
