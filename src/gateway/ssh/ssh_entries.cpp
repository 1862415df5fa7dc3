// The stored SSH entries: create, edit, delete, order, clone and the views
// of the list. Each change is one transaction over the proxy secret, the
// SSH secret and the state file, undone in reverse when a later step fails.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/async_lock.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/ssh/ssh_secret_transaction.h"
#include "gateway/ssh/ssh_service.h"
#include "http/offload.h"
#include "model/route.h"
#include "store/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;
using beast::http::status;

namespace {

// Stored entries have ids of their own: a new entry plans its proxy change
// from a direct route.
model::RoutePolicy routeForPlan(const model::RoutePolicy& route) {
  return route.mode.empty() ? model::DefaultRoutePolicy() : route;
}

// One ping of the list's refresh, in one of the slots, recorded under the
// entry's id. A free function: its arguments live in its own frame.
asio::awaitable<void> pingInto(SshService& ssh, std::shared_ptr<base::AsyncLock> slots,
                               std::map<std::string, SSHPingResult>& pings, std::mutex& pingsMu,
                               model::SSHEntry entry) {
  const bool held = co_await slots->lock();
  if (!held) co_return;
  base::AsyncLockGuard guard(slots);
  SSHPingResult result = co_await ssh.probeSSHPing(entry);
  std::lock_guard lock(pingsMu);
  pings[entry.id] = std::move(result);
}

}  // namespace

model::SSHView SshService::sshView(const model::SSHEntry& entry) {
  model::SSHView view;
  view.sshEntry = entry;
  view.status = sessions_->status(entry.id);
  std::optional<model::SSHSystemInfo> live = sessions_->systemInfo(entry.id);
  std::optional<model::SSHSystemInfo> persisted = store_->sshSystemInfo(entry.id);
  if (live && !(live->error.size() > 0 && persisted)) {
    view.system = std::move(live);
  } else if (persisted) {
    view.system = std::move(persisted);
  } else if (live) {
    view.system = std::move(live);
  }
  const RouteResolver routes = routing_.routes();
  if (auto session = sessions_->active(entry.id)) {
    view.active = true;
    model::SSHStatus st;
    st.state = std::string(model::kSshConnected);
    st.checkedAt = session->client ? session->client->connectedAt() : base::Time();
    st.latencyMs = session->latencyMs;
    st.fingerprint = session->client ? session->client->fingerprint() : "";
    view.status = std::move(st);
    view.routeView = routes.routeViewForSSH(session->routeFingerprint, entry);
  } else {
    view.routeView = routes.routeViewForSSH("", entry);
  }
  if (sshSecrets_) {
    auto saved = sshSecrets_->Get(entry.id);
    view.hasSavedSecret = saved && saved->has_value();
    if (saved && *saved) wipeSecret(**saved);
  }
  return view;
}

asio::awaitable<model::SSHView> SshService::viewOf(model::SSHEntry entry) {
  co_return co_await http::offload(blocking_, [&] { return sshView(entry); });
}

asio::awaitable<ApiResult<model::SSHView>> SshService::createEntry(SSHEntryInput input) {
  auto built = buildSSHEntry(nullptr, input);
  if (!built) co_return http::apiFail(status::bad_request, "invalid_ssh_entry", built.error().message());
  model::SSHEntry entry = built->entry;
  if (!hasSSHSecret(built->secrets)) entry.saveSecret = false;
  auto id = store::NewID(*random_);
  if (!id) co_return http::apiFail(status::internal_server_error, "store_failed", id.error().message());
  entry.id = *id;

  const bool saveProxy = proxySavePassword(input.proxySavePassword, entry.route, false);
  auto tx = co_await routing_.prepareProxyRoute(entry.id, input.proxyPassword.value_or(std::string()), saveProxy,
                                                routeForPlan(entry.route));
  if (!tx) co_return http::apiFail(status::bad_request, "proxy_config_failed", tx.error().message());
  entry.route = tx->route();

  auto secret = co_await http::offload(
      blocking_, [&] { return prepareSSHSecret(sshSecrets_.get(), entry.id, built->secrets, entry.saveSecret); });
  if (!secret) {
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return http::apiFail(status::bad_request, "ssh_secret_failed", secret.error().message());
  }
  if (auto st = co_await routing_.applyProxyTransaction(*tx); !st) {
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return http::apiFail(status::internal_server_error, "proxy_secret_failed", st.error().message());
  }
  if (auto st = co_await http::offload(blocking_, [&] { return secret->apply(); }); !st) {
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return http::apiFail(status::internal_server_error, "ssh_secret_failed", st.error().message());
  }
  auto stored = co_await http::offload(blocking_, [&] { return store_->createSSHEntry(entry); });
  if (!stored) {
    co_await http::offload(blocking_, [&] { restoreSSHSecretTransaction(*secret, entry.id, logger_); });
    co_await routing_.restoreProxyTransaction(*tx, entry.id);
    co_return http::apiFail(status::internal_server_error, "store_failed", stored.error().message());
  }
  secret->commit();
  tx->commit();
  co_return co_await viewOf(std::move(*stored));
}

asio::awaitable<ApiResult<model::SSHView>> SshService::updateEntry(model::SSHEntry old, SSHEntryInput input) {
  auto built = buildSSHEntry(&old, input);
  if (!built) co_return http::apiFail(status::bad_request, "invalid_ssh_entry", built.error().message());
  model::SSHEntry entry = built->entry;
  if (!old.hostKeyFingerprint.empty() && (entry.host != old.host || entry.port != old.port)) {
    entry.hostKeyFingerprint.clear();
  }

  const bool saveProxy = proxySavePassword(input.proxySavePassword, entry.route,
                                           model::NormalizeRoutePolicy(old.route).proxy.savePassword);
  auto tx = co_await routing_.prepareProxyRoute(old.id, input.proxyPassword.value_or(std::string()), saveProxy,
                                                routeForPlan(entry.route));
  if (!tx) co_return http::apiFail(status::bad_request, "proxy_config_failed", tx.error().message());
  entry.route = tx->route();

  auto secret = co_await http::offload(
      blocking_, [&] { return prepareSSHSecret(sshSecrets_.get(), old.id, built->secrets, entry.saveSecret); });
  if (!secret) {
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    co_return http::apiFail(status::bad_request, "ssh_secret_failed", secret.error().message());
  }
  if (auto st = co_await routing_.applyProxyTransaction(*tx); !st) {
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    co_return http::apiFail(status::internal_server_error, "proxy_secret_failed", st.error().message());
  }
  if (auto st = co_await http::offload(blocking_, [&] { return secret->apply(); }); !st) {
    co_await routing_.restoreProxyTransaction(*tx, old.id);
    co_return http::apiFail(status::internal_server_error, "ssh_secret_failed", st.error().message());
  }
  auto stored = co_await http::offload(blocking_, [&] {
    return store_->updateSSHEntry(old.id, [&](model::SSHEntry& e) -> base::Status {
      const std::string id = e.id;
      const base::Time created = e.createdAt;
      // An edit never sets the pinned key: a key trusted while this request
      // ran stays, unless the edit moves the entry to another host or port.
      const bool sameAddress = e.host == entry.host && e.port == entry.port;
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
    if (stored.error().is(store::ErrSSHEntryNotFound))
      co_return http::apiFail(status::not_found, "ssh_entry_not_found", "SSH 条目不存在");
    co_return http::apiFail(status::internal_server_error, "store_failed", stored.error().message());
  }
  secret->commit();
  tx->commit();
  if (sshConnectionIdentityChanged(old, *stored)) resetEntry(old.id);
  // Entries reached through this one hold a tunnel over its old settings.
  resetBastionUsers(old.id);
  co_return co_await viewOf(std::move(*stored));
}

asio::awaitable<ApiResult<bool>> SshService::deleteEntry(model::SSHEntry stored) {
  auto deleted = co_await http::offload(blocking_, [&] { return store_->deleteSSHEntry(stored.id); });
  if (!deleted) {
    if (deleted.error().is(store::ErrSSHEntryInUse))
      co_return http::apiFail(status::conflict, "ssh_entry_in_use",
                              "该 SSH 条目正被其他条目用作跳板机，请先修改引用条目");
    if (deleted.error().is(store::ErrSSHEntryNotFound))
      co_return http::apiFail(status::not_found, "ssh_entry_not_found", "SSH 条目不存在");
    co_return http::apiFail(status::internal_server_error, "store_failed", deleted.error().message());
  }
  resetEntry(stored.id);
  if (sshSecrets_) {
    auto forgot = co_await http::offload(blocking_, [&] { return sshSecrets_->Delete(stored.id); });
    if (!forgot) logger_.logf("delete SSH secret for %s: %s", stored.id.c_str(), forgot.error().message().c_str());
  }
  co_return true;
}

asio::awaitable<ApiResult<bool>> SshService::reorderEntries(std::vector<std::string> ids) {
  auto st = co_await http::offload(blocking_, [&] { return store_->reorderSSHEntries(ids); });
  if (!st) {
    if (st.error().is(store::ErrInvalidSSHEntryOrder))
      co_return http::apiFail(status::bad_request, "invalid_ssh_order", "SSH 条目排序数据无效");
    co_return http::apiFail(status::internal_server_error, "store_failed", st.error().message());
  }
  co_return true;
}

asio::awaitable<ApiResult<SSHCloneSource>> SshService::cloneSource(model::SSHEntry stored) {
  if (!sshSecrets_)
    co_return http::apiFail(status::internal_server_error, "ssh_secret_failed", "SSH secret storage is unavailable");
  SSHCloneSource out;
  auto saved = co_await savedSecret(stored.id);
  if (!saved) co_return http::apiFail(status::internal_server_error, "ssh_secret_failed", saved.error().message());
  if (*saved) {
    out.secret = **saved;
    wipeSecret(**saved);
  }
  auto proxy = co_await http::offload(
      blocking_, [&] { return savedProxyPasswordForClone(routing_.proxySecrets(), stored.id, stored.route); });
  if (!proxy) co_return http::apiFail(status::internal_server_error, "proxy_secret_failed", proxy.error().message());
  out.proxyPassword = std::move(*proxy);
  out.entry = std::move(stored);
  co_return out;
}

asio::awaitable<base::Result<std::optional<model::SSHSecret>>> SshService::savedSecret(std::string id) {
  if (!sshSecrets_) co_return std::optional<model::SSHSecret>();
  co_return co_await http::offload(blocking_, [&] { return sshSecrets_->Get(id); });
}

asio::awaitable<SSHListReply> SshService::listEntries(bool refresh) {
  const model::State state = co_await http::offload(blocking_, [&] { return store_->snapshot(); });
  std::map<std::string, SSHPingResult> pings;
  if (refresh) {
    co_await refreshActiveSSHSystemInfo(state.sshEntries);
    // One task per entry; the slots keep at most kMaxConcurrentSSHPings
    // probes in flight. Every task ends before the table is read.
    auto slots = std::make_shared<base::AsyncLock>(kMaxConcurrentSSHPings);
    std::mutex pingsMu;
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    for (const auto& e : state.sshEntries) {
      ops.push_back(asio::co_spawn(executor, pingInto(*this, slots, pings, pingsMu, e), asio::deferred));
    }
    if (!ops.empty()) {
      auto group = asio::experimental::make_parallel_group(std::move(ops));
      auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)co_await std::move(waited);
    }
  }
  SSHListReply reply;
  reply.entries = co_await http::offload(blocking_, [&] {
    std::vector<model::SSHView> views;
    views.reserve(state.sshEntries.size());
    for (const auto& e : state.sshEntries) {
      model::SSHView v = sshView(e);
      if (auto it = pings.find(e.id); it != pings.end()) {
        v.pingMs = it->second.latencyMs;
        v.pingError = it->second.err;
      }
      views.push_back(std::move(v));
    }
    return views;
  });
  std::stable_sort(reply.entries.begin(), reply.entries.end(), [](const model::SSHView& a, const model::SSHView& b) {
    return a.sshEntry.favorite && !b.sshEntry.favorite;
  });
  reply.activeCount = sessions_->count();
  co_return reply;
}

}  // namespace tavix::gateway
