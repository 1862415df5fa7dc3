/*
 * Plans, performs and undoes a change of one owner's saved proxy password in step with the route
 * that refers to it. Planning normalises the new route, reads the current secret and chooses
 * between set, delete and no mutation; apply then writes the store, and commit or rollback ends
 * the owner's turn. The lease moves from the lock table into the transaction, so the turn lasts as
 * long as that object unless it is released earlier. Through ProxyRouteChanges the store is
 * reached on a worker pool, while waiting for a turn only suspends the coroutine.
 */
#include "gateway/routing/proxy_transaction.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "gateway/routing/route_resolver.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// ------------------------------------------------------------------ locks

bool ProxyRouteLocks::busy(std::string_view ownerId) const { return owners_.busy(ownerId); }

asio::awaitable<base::Result<ProxyOwnerLease>> ProxyRouteLocks::acquire(std::string ownerId, route::Deadline deadline) {
  auto lease = co_await base::acquireAsyncLock(owners_.lockOf(ownerId), deadline);
  if (lease.held()) co_return lease;
  // The cause of a failed wait is inferred from the clock: past the deadline it counts as a
  // timeout, otherwise, or when no deadline was given, as a cancellation.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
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
  // Tells an owner without a secret from one whose saved password is empty; rollback deletes for
  // the first and restores for the second.
  bool hadPrevious = false;
  // The previous file as stored, put back as it was on rollback.
  std::optional<std::string> sealedPrevious;
  model::ProxySecret next;
  proxyMutationKind mutation = proxyMutationKind::none;
  // True only between a successful store write and the commit or rollback that settles it.
  // Rollback touches the store only while this is set.
  bool applied = false;
  ProxyOwnerLease lease;

  ~State() {
    OPENSSL_cleanse(previous.password.data(), previous.password.size());
    OPENSSL_cleanse(next.password.data(), next.password.size());
  }
};

// The state sits behind a pointer, so a move hands over the passwords and the lease without
// copying them. A moved-from transaction has a null state, and its accessors must not be called.
ProxyRouteTransaction::ProxyRouteTransaction() : s_(std::make_unique<State>()) {}
ProxyRouteTransaction::~ProxyRouteTransaction() = default;
ProxyRouteTransaction::ProxyRouteTransaction(ProxyRouteTransaction&&) noexcept = default;
ProxyRouteTransaction& ProxyRouteTransaction::operator=(ProxyRouteTransaction&&) noexcept = default;

const model::RoutePolicy& ProxyRouteTransaction::route() const { return s_->route; }
const std::string& ProxyRouteTransaction::ownerId() const { return s_->id; }
proxyMutationKind ProxyRouteTransaction::mutation() const { return s_->mutation; }
bool ProxyRouteTransaction::applied() const { return s_->applied; }
bool ProxyRouteTransaction::holdsLease() const { return s_->lease.held(); }

base::Status ProxyRouteTransaction::apply() {
  State& s = *s_;
  if (s.applied || s.mutation == proxyMutationKind::none || !s.secrets) return {};
  base::Status st = s.mutation == proxyMutationKind::set ? s.secrets->Set(s.id, s.next) : s.secrets->Delete(s.id);
  // The mark is set only after the store reports success, so a rollback after a failed apply
  // writes nothing and just ends the turn.
  if (!st) return st;
  s.applied = true;
  return {};
}

base::Status ProxyRouteTransaction::rollback() {
  State& s = *s_;
  if (s.applied) {
    base::Status st;
    if (!s.hadPrevious) {
      st = s.secrets->Delete(s.id);
    } else if (!s.sealedPrevious || !s.secrets->RestoreSealed(s.id, *s.sealedPrevious)) {
      // Reached when there was no sealed copy or putting it back failed: the password read during
      // planning is stored afresh instead.
      st = s.secrets->Set(s.id, s.previous);
    }
    if (!st) return st;
    s.applied = false;
  }
  s.lease.release();
  return {};
}

void ProxyRouteTransaction::commit() {
  s_->applied = false;
  s_->lease.release();
}

bool proxySavePassword(std::optional<bool> requested, const model::RoutePolicy& newRoute, bool fallback) {
  if (requested) return *requested;
  // Normalised first, so the mode comparison does not depend on how the caller spelled the route.
  const model::RoutePolicy r = model::NormalizeRoutePolicy(newRoute);
  if (r.mode == "proxy") return r.proxy.savePassword;
  return fallback;
}

base::Result<ProxyRouteTransaction> planProxyRoute(std::shared_ptr<security::ProxySecretStore> secrets,
                                                   ProxyOwnerLease lease, std::string ownerId,
                                                   std::string_view typedPassword, bool savePassword,
                                                   const model::RoutePolicy& oldRoute,
                                                   const model::RoutePolicy& newRoute) {
  // The transaction owns the lease from here on, so each failing return below destroys it, which
  // wipes the passwords and frees the owner's turn.
  ProxyRouteTransaction tx;
  ProxyRouteTransaction::State& s = *tx.s_;
  s.secrets = std::move(secrets);
  s.id = std::move(ownerId);
  s.lease = std::move(lease);
  s.route = model::NormalizeRoutePolicy(newRoute);
  const bool proxy = s.route.mode == "proxy";
  if (!proxy) s.route.proxy = model::ProxyConfig{};

  // Without a store no mutation is ever planned. A proxy route still goes through as long as it
  // does not ask to save its password.
  if (!s.secrets) {
    if (proxy && savePassword) return base::failMsg("saved proxy password storage is unavailable");
    if (proxy) {
      s.route.proxy.savePassword = false;
      s.route.proxy.secretRevision = 0;
    }
    return tx;
  }

  // The result has two layers: a failed read is an error and stops the plan, while a successful
  // read without a value means that nothing is saved.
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
      // A stored revision of 4 becomes 5 here, even when the typed text equals the saved password,
      // because the two are not compared.
      revision = base + 1;
    } else {
      if (!s.hadPrevious) return base::failMsg(std::string(kProxyPasswordRequired));
      // The saved password was typed for the old proxy; keeping it for
      // another proxy would hand it to a server it was never meant for.
      if (old.mode != "proxy" || !sameProxyTarget(old.proxy, s.route.proxy)) {
        return base::failMsg(std::string(kProxyPasswordRequiredForNewTarget));
      }
      // The mutation stays none, so apply leaves the store alone and only the route changes.
      s.next = s.previous;
      // Keeps revision 4 at 4 but lifts 0 to 1, since 0 is what routes without a saved password
      // carry.
      revision = std::max<int64_t>(base, 1);
    }
    s.route.proxy.savePassword = true;
    s.route.proxy.secretRevision = revision;
  } else if (proxy) {
    // A typed password is not stored on this branch, and one saved earlier is planned for
    // deletion.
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

// Lets store work already handed to the pool finish before the members go.
ProxyRouteChanges::~ProxyRouteChanges() { pool_.join(); }

asio::awaitable<base::Result<ProxyRouteTransaction>> ProxyRouteChanges::prepare(
    std::shared_ptr<security::ProxySecretStore> secrets, std::string ownerId, std::string typedPassword,
    bool savePassword, StoredRouteReader storedRoute, model::RoutePolicy newRoute, route::Deadline deadline) {
  auto lease = co_await locks_.acquire(ownerId, deadline);
  if (!lease) {
    OPENSSL_cleanse(typedPassword.data(), typedPassword.size());
    co_return base::fail(lease.error());
  }
  // The lambda refers to this coroutine's parameters and lease, so the frame must outlive the
  // offloaded call. If the stored route cannot be read, the lease has not been moved yet and is
  // released when the coroutine ends.
  auto planned = co_await http::offload(pool_, [&]() -> base::Result<ProxyRouteTransaction> {
    auto oldRoute = storedRoute();
    if (!oldRoute) return base::fail(oldRoute.error());
    return planProxyRoute(secrets, std::move(*lease), ownerId, typedPassword, savePassword, *oldRoute, newRoute);
  });
  // A plan that stores the password has made its own copy, so this one can go whether planning
  // succeeded or not.
  OPENSSL_cleanse(typedPassword.data(), typedPassword.size());
  co_return planned;
}

// The transaction is passed by reference to a worker thread; the caller must keep it alive and
// leave it alone until the await returns.
asio::awaitable<base::Status> ProxyRouteChanges::apply(ProxyRouteTransaction& tx) {
  co_return co_await http::offload(pool_, [&] { return tx.apply(); });
}

asio::awaitable<base::Status> ProxyRouteChanges::rollback(ProxyRouteTransaction& tx) {
  co_return co_await http::offload(pool_, [&] { return tx.rollback(); });
}

asio::awaitable<base::Status> ProxyRouteChanges::deleteSecret(std::shared_ptr<security::ProxySecretStore> secrets,
                                                              std::string ownerId, route::Deadline deadline) {
  if (!secrets) co_return base::Status{};
  // The local lease covers the delete and ends with the coroutine. A caller still holding a
  // transaction for the same owner would wait here for its own lease.
  auto lease = co_await locks_.acquire(ownerId, deadline);
  if (!lease) co_return base::fail(lease.error());
  co_return co_await http::offload(pool_, [&] { return secrets->Delete(ownerId); });
}

}  // namespace tavix::gateway
