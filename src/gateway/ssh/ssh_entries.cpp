/*
 * Carries out the changes a user makes to stored SSH entries and builds the list that shows them.
 * Create and edit share one path: merge the input into an entry, plan the proxy and credential
 * changes, apply both plans, write the state record and only then commit the plans. Writes to the
 * state store and the SSH secret store run through http::offload on the blocking pool while the
 * coroutine waits. Once a record has changed or gone, sessions that no longer match it are ended
 * through sessions_. Create, edit, trust and list all answer with views built by reader_.
 */
#include "gateway/ssh/ssh_entries.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/async_lock.h"
#include "base/text.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/ssh/ssh_errors.h"
#include "gateway/ssh/ssh_secret_transaction.h"
#include "http/offload.h"
#include "model/route.h"
#include "sshclient/errors.h"
#include "store/errors.h"
#include "store/host_keys.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// Stored entries have ids of their own: a new entry plans its proxy change
// from a direct route.
model::RoutePolicy routeForPlan(const model::RoutePolicy& route) {
  // An entry whose route has no mode is planned as if it had the default policy, so the proxy
  // planner is not handed an empty mode.
  return route.mode.empty() ? model::DefaultRoutePolicy() : route;
}

// One ping of the list's refresh, in one of the slots, recorded under the
// entry's id. A free function: its arguments live in its own frame.
asio::awaitable<void> pingInto(SSHSystemRefresh& refresh, std::shared_ptr<base::AsyncLock> slots,
                               std::map<std::string, SSHPingResult>& pings, std::mutex& pingsMu,
                               model::SSHEntry entry) {
  // Waits for a free slot without blocking a thread. When the lock is not obtained the ping ends
  // with nothing recorded, and the list then leaves that entry's ping fields as sshView set them.
  const bool held = co_await slots->lock();
  if (!held) co_return;
  base::AsyncLockGuard guard(slots);
  SSHPingResult result = co_await refresh.probeSSHPing(entry);
  // Taken only after the last co_await, so the mutex is not held across a suspension; a std::mutex
  // must be unlocked by the thread that locked it, and a coroutine may resume on another one.
  std::lock_guard lock(pingsMu);
  pings[entry.id] = std::move(result);
}

}  // namespace

// Declaring this destructor suppresses the implicit move operations, so returning or passing on a
// clone source copies it, and each copy erases its own credentials when it ends. OPENSSL_cleanse
// is used because a plain memset on memory about to be freed may be optimized away.
SSHCloneSource::~SSHCloneSource() {
  wipeSecret(secret);
  if (!proxyPassword.empty()) OPENSSL_cleanse(proxyPassword.data(), proxyPassword.size());
}

// The routing, blocking, reader and refresh pointers are dereferenced here and kept as references,
// so they must be set and must outlive this object. Only sshSecrets may be null, and the methods
// that use it directly check for that.
SSHEntryRecords::SSHEntryRecords(Parts parts)
    : random_(std::move(parts.random)),
      store_(std::move(parts.store)),
      sshSecrets_(std::move(parts.sshSecrets)),
      sessions_(std::move(parts.sessions)),
      routing_(*parts.routing),
      blocking_(*parts.blocking),
      reader_(*parts.reader),
      refresh_(*parts.refresh),
      logger_(std::move(parts.logger)) {}

// The result of remove is dropped on purpose: an entry without a live session can be reset too,
// and its system information is cleared either way.
void SSHEntryRecords::resetEntry(const std::string& entryId) {
  (void)sessions_->remove(entryId);
  sessions_->clearSystemInfo(entryId);
}

// Works from one snapshot and looks a single step away, at entries whose own route names this id.
// Routes are normalized first so that the comparison sees the mode and bastion id in their normal
// form. The bastion itself is skipped; its caller decides separately whether to reset it.
void SSHEntryRecords::resetBastionUsers(const std::string& bastionId) {
  const model::State state = store_->snapshot();
  for (const auto& e : state.sshEntries) {
    const model::RoutePolicy route = model::NormalizeRoutePolicy(e.route);
    if (e.id != bastionId && route.mode == model::kRouteBastion && route.bastionEntryId == bastionId) resetEntry(e.id);
  }
}

asio::awaitable<base::Result<model::SSHView>> SSHEntryRecords::createEntry(SSHEntryInput input) {
  // With no existing entry, the builder starts from its defaults, and absent or blank keys fall
  // back to those before the rules are checked.
  auto built = buildSSHEntry(nullptr, input);
  if (!built) co_return base::failAs(kErrSSHEntryInvalid, built.error().message());
  model::SSHEntry entry = built->entry;
  // The builder turns saveSecret on by default. With no password, key or passphrase typed there is
  // nothing to save, so the flag is turned off before the credential change is planned from it.
  if (!hasSSHSecret(built->secrets)) entry.saveSecret = false;
  // The id has to exist before the stores are touched, because the proxy password and the SSH
  // credential are both planned under it.
  auto id = store::NewID(*random_);
  if (!id) co_return base::failAs(kErrSSHStoreFailed, id.error().message());
  entry.id = *id;

  // A new entry has no earlier choice about saving its proxy password, so false stands where
  // updateEntry passes the old route's choice.
  const bool saveProxy = proxySavePassword(input.proxySavePassword, entry.route, false);
  auto tx = co_await routing_.prepareProxyRoute(entry.id, input.proxyPassword.value_or(std::string()), saveProxy,
                                                routeForPlan(entry.route));
  if (!tx) co_return base::failAs(kErrSSHProxyConfig, tx.error().message());
  // The record must store the route as the plan settled it, not as it was typed, so that the entry
  // and the proxy secret belong together.
  entry.route = tx->route();

  // Only plans the credential change; apply below writes it. The lambda may capture by reference
  // because the locals live in the coroutine frame, which stays in place while the await is
  // suspended.
  auto secret = co_await http::offload(
      blocking_, [&] { return prepareSSHSecret(sshSecrets_.get(), entry.id, built->secrets, entry.saveSecret); });
  if (!secret) {
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return base::failAs(kErrSSHSecretRefused, secret.error().message());
  }
  // The proxy change is applied only after both plans succeeded, so a refused credential is
  // reported before either apply has run.
  if (auto st = co_await routing_.applyProxyTransaction(*tx); !st) {
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return base::failAs(kErrSSHProxySecret, st.error().message());
  }
  if (auto st = co_await http::offload(blocking_, [&] { return secret->apply(); }); !st) {
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return base::failAs(kErrSSHSecretStore, st.error().message());
  }
  auto stored = co_await http::offload(blocking_, [&] { return store_->createSSHEntry(entry); });
  // Both secret changes are in place by now but no record refers to them, so both are undone, the
  // SSH credential first and the proxy password second.
  if (!stored) {
    co_await http::offload(blocking_, [&] { restoreSSHSecretTransaction(*secret, entry.id, logger_); });
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return base::failAs(kErrSSHStoreFailed, stored.error().message());
  }
  // Committing has to wait until the state store has accepted the entry, since until then the
  // failure branches still need both transactions to restore from.
  secret->commit();
  tx->commit();
  co_return co_await reader_.viewOf(std::move(*stored));
}

asio::awaitable<base::Result<model::SSHView>> SSHEntryRecords::updateEntry(model::SSHEntry old, SSHEntryInput input) {
  // The old entry is the base, so a key missing from the input keeps its value. It is the caller's
  // copy and may be older than the record the store holds by the time of the write below.
  auto built = buildSSHEntry(&old, input);
  if (!built) co_return base::failAs(kErrSSHEntryInvalid, built.error().message());
  model::SSHEntry entry = built->entry;
  if (!old.hostKeyFingerprint.empty() && (entry.host != old.host || entry.port != old.port)) {
    entry.hostKeyFingerprint.clear();
  }

  // When the input does not say whether to save the proxy password, the choice in the old route is
  // the fallback.
  const bool saveProxy = proxySavePassword(input.proxySavePassword, entry.route,
                                           model::NormalizeRoutePolicy(old.route).proxy.savePassword);
  auto tx = co_await routing_.prepareProxyRoute(old.id, input.proxyPassword.value_or(std::string()), saveProxy,
                                                routeForPlan(entry.route));
  if (!tx) co_return base::failAs(kErrSSHProxyConfig, tx.error().message());
  entry.route = tx->route();

  auto secret = co_await http::offload(
      blocking_, [&] { return prepareSSHSecret(sshSecrets_.get(), old.id, built->secrets, entry.saveSecret); });
  if (!secret) {
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    co_return base::failAs(kErrSSHSecretRefused, secret.error().message());
  }
  if (auto st = co_await routing_.applyProxyTransaction(*tx); !st) {
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    co_return base::failAs(kErrSSHProxySecret, st.error().message());
  }
  if (auto st = co_await http::offload(blocking_, [&] { return secret->apply(); }); !st) {
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    co_return base::failAs(kErrSSHSecretStore, st.error().message());
  }
  auto stored = co_await http::offload(blocking_, [&] {
    // The store hands in the record as it is now, not the copy this request began with. The edit
    // replaces it whole, except that id and creation time are carried over from the current record
    // and the pinned key is settled against it.
    return store_->updateSSHEntry(old.id, [&](model::SSHEntry& e) -> base::Status {
      const std::string id = e.id;
      const base::Time created = e.createdAt;
      // An edit never sets the pinned key: a key trusted while this request
      // ran stays, unless the edit moves the entry to another host or port.
      const bool sameAddress = e.host == entry.host && e.port == entry.port;
      // For example, if SHA256:abc is trusted during an edit that only renames the entry, the pin
      // is kept; if the edit moves port 22 to 2222, the pin is dropped and the new address has to
      // be trusted again.
      std::string pinned = sameAddress ? e.hostKeyFingerprint : std::string();
      e = entry;
      e.id = id;
      e.createdAt = created;
      e.hostKeyFingerprint = std::move(pinned);
      return {};
    });
  });
  if (!stored) {
    co_await http::offload(blocking_, [&] { restoreSSHSecretTransaction(*secret, old.id, logger_); });
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    // The entry can be deleted between the caller's read and this write, so a missing record is
    // told apart from a storage failure.
    if (stored.error().is(store::ErrSSHEntryNotFound)) co_return base::failAs(kErrSSHEntryNotFound, "SSH 条目不存在");
    co_return base::failAs(kErrSSHStoreFailed, stored.error().message());
  }
  secret->commit();
  tx->commit();
  // Compares with the record as stored, so a key pinned while the request ran also counts as a
  // change. A new name or note leaves the entry's own session alone.
  if (sshConnectionIdentityChanged(old, *stored)) resetEntry(old.id);
  // Entries reached through this one hold a tunnel over its old settings.
  resetBastionUsers(old.id);
  co_return co_await reader_.viewOf(std::move(*stored));
}

asio::awaitable<base::Status> SSHEntryRecords::deleteEntry(model::SSHEntry stored) {
  // The state record goes first because the store may refuse, for instance while another entry
  // uses this one as its bastion. A refused delete then leaves the session and the saved
  // credential untouched.
  auto deleted = co_await http::offload(blocking_, [&] { return store_->deleteSSHEntry(stored.id); });
  if (!deleted) {
    if (deleted.error().is(store::ErrSSHEntryInUse))
      co_return base::failAs(kErrSSHEntryInUse, "该 SSH 条目正被其他条目用作跳板机，请先修改引用条目");
    if (deleted.error().is(store::ErrSSHEntryNotFound)) co_return base::failAs(kErrSSHEntryNotFound, "SSH 条目不存在");
    co_return base::failAs(kErrSSHStoreFailed, deleted.error().message());
  }
  resetEntry(stored.id);
  if (sshSecrets_) {
    auto forgot = co_await http::offload(blocking_, [&] { return sshSecrets_->Delete(stored.id); });
    // The record is already gone, so a credential that could not be removed is only logged and the
    // delete still succeeds.
    if (!forgot) logger_.logf("delete SSH secret for %s: %s", stored.id.c_str(), forgot.error().message().c_str());
  }
  co_return base::Status();
}

asio::awaitable<base::Status> SSHEntryRecords::reorderEntries(std::vector<std::string> ids) {
  // The store judges whether the ids form a valid order; its refusal is reported as bad input,
  // apart from other storage failures.
  auto st = co_await http::offload(blocking_, [&] { return store_->reorderSSHEntries(ids); });
  if (!st) {
    if (st.error().is(store::ErrInvalidSSHEntryOrder))
      co_return base::failAs(kErrSSHOrderInvalid, "SSH 条目排序数据无效");
    co_return base::failAs(kErrSSHStoreFailed, st.error().message());
  }
  co_return base::Status();
}

asio::awaitable<base::Result<SSHCloneSource>> SSHEntryRecords::cloneSource(model::SSHEntry stored) {
  // savedSecret answers a missing store with an empty result, which would look like an entry
  // without a saved credential. Failing here keeps the two cases apart.
  if (!sshSecrets_) co_return base::failAs(kErrSSHSecretStore, "SSH secret storage is unavailable");
  SSHCloneSource out;
  auto saved = co_await reader_.savedSecret(stored.id);
  if (!saved) co_return base::failAs(kErrSSHSecretStore, saved.error().message());
  // An entry with nothing saved is still cloned, with empty credentials. Otherwise the value is
  // copied and the source wiped at once, leaving the copy in out to its destructor.
  if (*saved) {
    out.secret = **saved;
    wipeSecret(**saved);
  }
  auto proxy = co_await http::offload(
      blocking_, [&] { return savedProxyPasswordForClone(routing_.proxySecrets(), stored.id, stored.route); });
  if (!proxy) co_return base::failAs(kErrSSHProxySecret, proxy.error().message());
  out.proxyPassword = std::move(*proxy);
  // Moved last, because the proxy lookup above still reads the id and route of stored.
  out.entry = std::move(stored);
  co_return out;
}

asio::awaitable<base::Result<model::SSHView>> SSHEntryRecords::trustHostKey(model::SSHEntry stored,
                                                                            SSHTrustInput input) {
  const std::string fingerprint = base::trimmed(input.fingerprint);
  const std::string expected = base::trimmed(input.expected);
  if (!base::startsWith(fingerprint, "SHA256:"))
    co_return base::failAs(kErrSSHFingerprintInvalid, "SSH 主机指纹格式无效");
  // A placeholder error: each branch below either assigns a result or returns before it is read.
  base::Result<model::SSHEntry> updated = base::failMsg("not stored");
  if (!input.replaceExisting) {
    // Without replaceExisting a different pinned key is refused and never overwritten. An empty
    // pin, or one that matches, goes on to the store.
    const std::string pinned = base::trimmed(stored.hostKeyFingerprint);
    if (!pinned.empty() && !base::equalFoldAscii(pinned, fingerprint))
      co_return base::failAs(kErrSSHHostKeyMismatch, "SSH 主机指纹与已信任记录不一致，必须人工核实后处理");
    updated =
        co_await http::offload(blocking_, [&] { return store::trustSSHHostKey(*store_, stored.id, fingerprint); });
  } else {
    if (expected.empty())
      co_return base::failAs(kErrSSHExpectedFingerprintMissing, "替换 SSH 主机指纹时必须提供原信任指纹");
    // Replaces the key only while the trusted one is still what the user was shown. If the page
    // showed A, the user accepts B and another request has meanwhile stored C, the store reports
    // the change, and the question built below carries B as the fingerprint and C as the expected
    // key.
    updated = co_await http::offload(
        blocking_, [&] { return store::replaceSSHHostKey(*store_, stored.id, expected, fingerprint); });
    if (!updated && updated.error().is(store::ErrSSHHostKeyChanged)) {
      // Read again to get the key trusted now. If the entry cannot be read any more, the expected
      // key stays empty.
      auto now = store_->sshEntry(stored.id);
      auto question = std::make_shared<sshclient::HostKeyError>();
      question->fingerprint = fingerprint;
      question->expected = now ? now->hostKeyFingerprint : std::string();
      question->role = std::string(sshclient::kRoleTarget);
      question->entryId = stored.id;
      // Points at a constant with static storage, so the pointer stays valid however long the
      // error payload lives.
      question->cause = &sshclient::kErrHostKeyFingerprintChanged;
      // The page asks again with what is trusted now.
      base::Error changed = base::Error::msg("已信任的 SSH 主机指纹在确认期间发生变化，请重新核对");
      changed.also(kErrSSHHostKeyMismatch).also(sshclient::kErrHostKeyFingerprintChanged).withPayload(question);
      co_return base::fail(std::move(changed));
    }
  }
  if (!updated) {
    if (updated.error().is(store::ErrSSHEntryNotFound)) co_return base::failAs(kErrSSHEntryNotFound, "SSH 条目不存在");
    co_return base::failAs(kErrSSHStoreFailed, updated.error().message());
  }
  co_return co_await reader_.viewOf(std::move(*updated));
}

asio::awaitable<SSHListReply> SSHEntryRecords::listEntries(bool refresh) {
  const model::State state = co_await http::offload(blocking_, [&] { return store_->snapshot(); });
  std::map<std::string, SSHPingResult> pings;
  if (refresh) {
    // Refreshes the summaries before any view is built, so that the views below can show the new
    // values.
    co_await refresh_.refreshActiveSSHSystemInfo(state.sshEntries);
    // One task per entry; the slots keep at most kMaxConcurrentSSHPings
    // probes in flight. Every task ends before the table is read.
    auto slots = std::make_shared<base::AsyncLock>(kMaxConcurrentSSHPings);
    std::mutex pingsMu;  // guards pings
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    for (const auto& e : state.sshEntries) {
      // With asio::deferred nothing starts here; each operation begins when the group is waited
      // on. The tasks hold references to pings and pingsMu in this frame, so this coroutine must
      // not go on until all of them have ended. The entry itself is copied into the task.
      ops.push_back(asio::co_spawn(executor, pingInto(refresh_, slots, pings, pingsMu, e), asio::deferred));
    }
    if (!ops.empty()) {
      auto group = asio::experimental::make_parallel_group(std::move(ops));
      // wait_for_all lets each ping finish even when another one fails. The outcome is then
      // discarded: a ping that threw has no row in the table, and the list is still answered.
      auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)co_await std::move(waited);
    }
  }
  SSHListReply reply;
  reply.entries = co_await http::offload(blocking_, [&] {
    std::vector<model::SSHView> views;
    views.reserve(state.sshEntries.size());
    for (const auto& e : state.sshEntries) {
      // sshView blocks on the stores, so the whole loop runs as one job on the pool.
      model::SSHView v = reader_.sshView(e);
      if (auto it = pings.find(e.id); it != pings.end()) {
        v.pingMs = it->second.latencyMs;
        v.pingError = it->second.err;
      }
      views.push_back(std::move(v));
    }
    return views;
  });
  // Favorites move to the front and the stable sort keeps the stored order within both groups: A,
  // B (favorite), C, D (favorite) becomes B, D, A, C.
  std::stable_sort(reply.entries.begin(), reply.entries.end(), [](const model::SSHView& a, const model::SSHView& b) {
    return a.sshEntry.favorite && !b.sshEntry.favorite;
  });
  // Counted after the views were built, so a session that opens or ends in between can make it
  // differ from the number of views marked active.
  reply.activeCount = sessions_->count();
  co_return reply;
}

}  // namespace tavix::gateway
