// Changing a route and its saved proxy password together.
//
// The password lives in the proxy secret store under the route's owner (a
// record id, or "launcher"); the route in the state file keeps only the
// save flag and a secret revision, which rises with every new password so
// the route fingerprint of live sessions goes stale. A request that changes
// a route plans the change (prepare), performs it before the record is
// written (Apply), undoes it when the record cannot be written (Rollback)
// and settles it once the record is stored (Commit).
//
// Changes of one owner are serialised from prepare until commit, rollback or
// the end of the transaction: the transaction holds the owner's lease, so a
// second change of the same route waits and then plans against the first
// one's result instead of overwriting its secret under a stale revision.
// The lease is an asynchronous lock, so it may be held across the network
// calls a handler makes between the steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/keyed_locks.h"
#include "model/records.h"
#include "route/dialer.h"
#include "security/secret_stores.h"

namespace tavix::gateway {

inline constexpr std::string_view kProxyPasswordRequired = "proxy password is required when saving proxy credentials";
// A saved password belongs to the proxy it was typed for; it is never sent
// to another one.
inline constexpr std::string_view kProxyPasswordRequiredForNewTarget =
    "proxy password is required when the proxy server changes";

// How long a route change waits for an earlier change of the same owner
// when its caller gives no deadline of its own.
inline constexpr std::chrono::seconds kProxyRouteTurnWait{30};

// Holds one owner's turn to change its route; released when destroyed (or
// earlier by release()). Move-only.
using ProxyOwnerLease = base::AsyncLockGuard;

// One lock per owner id, taken in arrival order. Waiting suspends the
// coroutine; it ends with an error at the deadline or on cancellation.
class ProxyRouteLocks {
 public:
  boost::asio::awaitable<base::Result<ProxyOwnerLease>> acquire(std::string ownerId, route::Deadline deadline = {});
  // Whether someone holds the owner's lock (for tests and diagnostics).
  bool busy(std::string_view ownerId) const;

 private:
  base::KeyedLocks owners_;
};

enum class proxyMutationKind { none = 0, set = 1, del = 2 };

// One planned change of one owner's saved proxy password. Move-only; the
// passwords it holds are wiped when it goes.
class ProxyRouteTransaction {
 public:
  ProxyRouteTransaction();
  ~ProxyRouteTransaction();
  ProxyRouteTransaction(ProxyRouteTransaction&&) noexcept;
  ProxyRouteTransaction& operator=(ProxyRouteTransaction&&) noexcept;

  // The new route in the form to store: normalised, save flag and revision
  // set by the plan, proxy fields cleared unless the mode is "proxy".
  const model::RoutePolicy& route() const;
  const std::string& ownerId() const;
  proxyMutationKind mutation() const;
  bool applied() const;
  // Whether the owner's lease is still held (until Commit or Rollback).
  bool holdsLease() const;

  // Performs the mutation once; the store's error leaves it unapplied.
  // These block on the secret store's file: call them off the network
  // threads (ProxyRouteChanges::apply / rollback do).
  base::Status apply();
  // Puts the owner's previous secret back after Apply (nothing to undo
  // before it) and ends the owner's turn; a store error keeps the applied
  // mark and the turn so the caller may try again.
  base::Status rollback();
  // Settles the change: no rollback follows.
  void commit();

  struct State;

 private:
  friend base::Result<ProxyRouteTransaction> planProxyRoute(std::shared_ptr<security::ProxySecretStore> secrets,
                                                            ProxyOwnerLease lease, std::string ownerId,
                                                            std::string_view typedPassword, bool savePassword,
                                                            const model::RoutePolicy& oldRoute,
                                                            const model::RoutePolicy& newRoute);
  std::unique_ptr<State> s_;
};

// The save flag to plan with: the request's when it sent one; else the new
// route's when it is a proxy route; else the fallback (the stored flag of
// the record or preferences being updated, false for a new record).
bool proxySavePassword(std::optional<bool> requested, const model::RoutePolicy& newRoute, bool fallback);

// Plans the change of `ownerId`'s saved password from oldRoute to newRoute
// (reads the store, writes nothing). The lease is kept by the transaction.
// A non-empty typed password replaces the saved one; without one the saved
// password is kept only for the same proxy target.
base::Result<ProxyRouteTransaction> planProxyRoute(std::shared_ptr<security::ProxySecretStore> secrets,
                                                   ProxyOwnerLease lease, std::string ownerId,
                                                   std::string_view typedPassword, bool savePassword,
                                                   const model::RoutePolicy& oldRoute,
                                                   const model::RoutePolicy& newRoute);

// The per-owner locks and a small worker pool for the secret files, for
// handlers running on network threads.
class ProxyRouteChanges {
 public:
  explicit ProxyRouteChanges(unsigned threads = 2);
  ~ProxyRouteChanges();
  ProxyRouteChanges(const ProxyRouteChanges&) = delete;
  ProxyRouteChanges& operator=(const ProxyRouteChanges&) = delete;

  // Reads the owner's stored route; it runs once the owner's turn has come.
  using StoredRouteReader = std::function<base::Result<model::RoutePolicy>()>;

  // Waits (until the deadline) for any other change of the owner to end,
  // then, on the worker pool, reads the owner's stored route and plans the
  // change from it. Reading the old route only in the owner's turn keeps
  // the revision rising across back-to-back changes.
  boost::asio::awaitable<base::Result<ProxyRouteTransaction>> prepare(
      std::shared_ptr<security::ProxySecretStore> secrets, std::string ownerId, std::string typedPassword,
      bool savePassword, StoredRouteReader storedRoute, model::RoutePolicy newRoute, route::Deadline deadline = {});
  boost::asio::awaitable<base::Status> apply(ProxyRouteTransaction& tx);
  boost::asio::awaitable<base::Status> rollback(ProxyRouteTransaction& tx);
  // Deletes the owner's saved password in its turn; nothing without a store.
  boost::asio::awaitable<base::Status> deleteSecret(std::shared_ptr<security::ProxySecretStore> secrets,
                                                    std::string ownerId, route::Deadline deadline = {});

  ProxyRouteLocks& locks() { return locks_; }

 private:
  ProxyRouteLocks locks_;
  boost::asio::thread_pool pool_;
};

}  // namespace tavix::gateway
