// Turning a stored SSH entry into a live, registered connection: the
// editor's connection test (never kept), connect with reuse of a session on
// the same route, disconnect, host-key trust, and the replies to failed
// connections.
#include "base/text.h"
#include "gateway/ssh/ssh_secret_transaction.h"
#include "gateway/ssh/ssh_service.h"
#include "http/offload.h"
#include "sshclient/errors.h"
#include "store/errors.h"
#include "store/host_keys.h"

namespace tavix::gateway {

namespace asio = boost::asio;
using beast::http::status;

namespace {

sshclient::Secrets secretsOf(const model::SSHSecret& saved) {
  return sshclient::Secrets{sshclient::SecretText(saved.password), sshclient::SecretText(saved.privateKey),
                            sshclient::SecretText(saved.passphrase)};
}

ApiFailure failure(status st, std::string_view code, std::string message, std::optional<base::Error> cause = {}) {
  return ApiFailure{st, std::string(code), std::move(message), std::move(cause)};
}

}  // namespace

ApiFailure sshConnectFailure(const base::Error& err, const std::optional<model::SSHEntry>& bastion) {
  if (const auto* hk = sshclient::asHostKeyError(err)) {
    const bool changed = hk->cause == &sshclient::kErrHostKeyFingerprintChanged;
    return failure(status::conflict, changed ? "host_key_mismatch" : "host_key_unknown", hk->text(), err);
  }
  if (err.is(sshclient::kErrBastionAuthenticationFailed)) {
    const std::string name = bastion ? bastion->name : std::string();
    return failure(status::unauthorized, "ssh_bastion_auth_failed",
                   "跳板机「" + name + "」SSH 认证失败，请检查该跳板机条目保存的用户名、密码或私钥");
  }
  if (err.is(sshclient::kErrAuthenticationFailed)) {
    return failure(status::unauthorized, "ssh_auth_failed", "SSH 认证失败，请检查用户名、密码或私钥");
  }
  return failure(status::bad_gateway, "ssh_connect_failed", err.message(), err);
}

asio::awaitable<void> writeSSHFailure(http::Exchange& ex, const ApiFailure& f) {
  const sshclient::HostKeyError* hk = f.cause ? sshclient::asHostKeyError(*f.cause) : nullptr;
  if (hk != nullptr) {
    base::OrderedJson detail = base::OrderedJson::object();
    detail["entry_id"] = hk->entryId;
    detail["expected"] = hk->expected;
    detail["fingerprint"] = hk->fingerprint;
    detail["role"] = hk->role;
    co_await http::writeErrorDetail(ex, f.status, f.code, f.message, detail);
    co_return;
  }
  if (f.code == "ssh_connect_failed") {
    // A failure that is no host-key question has no fingerprint to show.
    base::OrderedJson detail = base::OrderedJson::object();
    detail["fingerprint"] = "";
    co_await http::writeErrorDetail(ex, f.status, f.code, f.message, detail);
    co_return;
  }
  co_await http::writeError(ex, f.status, f.code, f.message);
}

asio::awaitable<base::Result<ResolvedRoute>> SshService::resolveRoute(model::SSHEntry entry) {
  const RouteResolver resolver = routing_.routes();
  co_return co_await http::offload(blocking_, [&] { return resolver.resolveSSH(std::nullopt, entry); });
}

asio::awaitable<ApiResult<sshclient::Secrets>> SshService::bastionSecret(const ResolvedRoute& route) {
  if (!route.bastion) co_return sshclient::Secrets{};
  auto saved = co_await savedSecret(route.bastion->id);
  if (!saved) co_return http::apiFail(status::internal_server_error, "ssh_secret_failed", saved.error().message());
  if (!*saved)
    co_return http::apiFail(status::bad_request, "bastion_secret_missing", "跳板机没有可用的已保存 SSH 凭据");
  sshclient::Secrets out = secretsOf(**saved);
  wipeSecret(**saved);
  co_return out;
}

asio::awaitable<ApiResult<SSHTestReply>> SshService::testEntry(SSHEntryInput input) {
  std::optional<model::SSHEntry> stored;
  if (const std::string id = base::trimmed(input.entryId.value_or("")); !id.empty()) stored = store_->sshEntry(id);
  auto built = buildSSHEntry(stored ? &*stored : nullptr, input);
  if (!built) co_return http::apiFail(status::bad_request, "invalid_ssh_entry", built.error().message());
  model::SSHEntry candidate = built->entry;
  sshclient::Secrets secrets = std::move(built->secrets);
  if (stored && !hasSSHSecret(secrets) && candidate.saveSecret) {
    auto saved = co_await savedSecret(stored->id);
    if (saved && *saved) {
      secrets = secretsOf(**saved);
      wipeSecret(**saved);
    }
  }
  if (const std::string accept = base::trimmed(input.acceptFingerprint.value_or("")); !accept.empty()) {
    if (!plausibleFingerprint(accept))
      co_return http::apiFail(status::bad_request, "invalid_fingerprint", "SSH 主机指纹格式无效");
    if (candidate.hostKeyFingerprint.empty()) candidate.hostKeyFingerprint = accept;
  }
  const route::Deadline deadline = route::deadlineIn(kSSHConnectLimit);
  const RouteResolver resolver = routing_.routes();
  const std::string typedProxy = input.proxyPassword.value_or("");
  auto route =
      co_await http::offload(blocking_, [&] { return resolver.resolveSSHTestRoute(stored, typedProxy, candidate); });
  if (!route) co_return http::apiFail(status::bad_request, "route_config_failed", route.error().message());
  auto bastion = co_await bastionSecret(*route);
  if (!bastion) co_return std::unexpected(std::move(bastion.error()));

  sshclient::ConnectOptions options;
  options.entry = candidate;
  options.dialer = route->dialer;
  options.bastion = route->bastion;
  options.bastionSecret = std::move(*bastion);
  options.deadline = deadline;
  auto connecting = sshclient::connectWithOptions(std::move(secrets), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(sshConnectFailure(connected.error(), route->bastion));
  // Closing waits for the connection's thread; that is no work for a
  // network thread.
  sessions_->closeClient(connected->client);
  SSHTestReply reply;
  reply.fingerprint = connected->fingerprint;
  reply.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(connected->latency).count();
  co_return reply;
}

asio::awaitable<ApiResult<base::OrderedJson>> SshService::connectEntry(model::SSHEntry stored, SSHEntryInput input) {
  auto built = buildSSHEntry(&stored, input);
  if (!built) co_return http::apiFail(status::bad_request, "invalid_ssh_secret", built.error().message());
  sshclient::Secrets secrets = std::move(built->secrets);
  if (!hasSSHSecret(secrets)) {
    auto saved = co_await savedSecret(stored.id);
    if (!saved) co_return http::apiFail(status::internal_server_error, "ssh_secret_failed", saved.error().message());
    if (*saved) {
      secrets = secretsOf(**saved);
      wipeSecret(**saved);
    }
  }
  auto route = co_await resolveRoute(stored);
  if (!route) co_return http::apiFail(status::bad_request, "route_config_failed", route.error().message());

  if (auto live = sessions_->active(stored.id)) {
    if (live->routeFingerprint == route->fingerprint) {
      co_await collectAndStoreSSHSystemInfo(stored.id);
      co_return co_await connectedResponse(stored);
    }
    (void)sessions_->remove(stored.id);
  }

  auto bastion = co_await bastionSecret(*route);
  if (!bastion) co_return std::unexpected(std::move(bastion.error()));
  sshclient::ConnectOptions options;
  options.entry = stored;
  options.dialer = route->dialer;
  options.bastion = route->bastion;
  options.bastionSecret = std::move(*bastion);
  options.deadline = route::deadlineIn(kSSHConnectLimit);
  auto connecting = sshclient::connectWithOptions(std::move(secrets), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(sshConnectFailure(connected.error(), route->bastion));

  if (auto st = sessions_->addWithRoute(connected->client, connected->latency, route->fingerprint, stored); !st) {
    sessions_->closeClient(connected->client);
    co_return http::apiFail(status::conflict, "ssh_capacity", st.error().message());
  }
  co_await collectAndStoreSSHSystemInfo(stored.id);
  co_return co_await connectedResponse(stored);
}

asio::awaitable<ApiResult<base::OrderedJson>> SshService::connectedResponse(model::SSHEntry entry) {
  auto session = sessions_->active(entry.id);
  if (!session || !session->client) {
    // Dropped again (a reset or another window's disconnect) before the
    // answer.
    co_return http::apiFail(status::bad_gateway, "ssh_connect_failed", "SSH connection is closed");
  }
  const model::SSHView view = co_await viewOf(entry);
  base::OrderedJson data = base::OrderedJson::object();
  data["active"] = true;
  data["active_count"] = sessions_->count();
  data["active_limit"] = kMaxSSHHosts;
  data["entry"] = base::toJson(view);
  data["entry_id"] = entry.id;
  data["fingerprint"] = session->client->fingerprint();
  data["latency_ms"] = session->latencyMs;
  data["name"] = entry.name;
  co_return data;
}

void SshService::disconnectEntry(const std::string& entryId) { (void)sessions_->remove(entryId); }

asio::awaitable<ApiResult<model::SSHView>> SshService::trustHostKey(model::SSHEntry stored, SSHTrustInput input) {
  const std::string fingerprint = base::trimmed(input.fingerprint);
  const std::string expected = base::trimmed(input.expected);
  if (!base::startsWith(fingerprint, "SHA256:"))
    co_return http::apiFail(status::bad_request, "invalid_fingerprint", "SSH 主机指纹格式无效");
  base::Result<model::SSHEntry> updated = base::failMsg("not stored");
  if (!input.replaceExisting) {
    const std::string pinned = base::trimmed(stored.hostKeyFingerprint);
    if (!pinned.empty() && !base::equalFoldAscii(pinned, fingerprint))
      co_return http::apiFail(status::conflict, "host_key_mismatch",
                              "SSH 主机指纹与已信任记录不一致，必须人工核实后处理");
    updated =
        co_await http::offload(blocking_, [&] { return store::trustSSHHostKey(*store_, stored.id, fingerprint); });
  } else {
    if (expected.empty())
      co_return http::apiFail(status::bad_request, "missing_expected_fingerprint",
                              "替换 SSH 主机指纹时必须提供原信任指纹");
    updated = co_await http::offload(
        blocking_, [&] { return store::replaceSSHHostKey(*store_, stored.id, expected, fingerprint); });
    if (!updated && updated.error().is(store::ErrSSHHostKeyChanged)) {
      auto now = store_->sshEntry(stored.id);
      sshclient::HostKeyError question;
      question.fingerprint = fingerprint;
      question.expected = now ? now->hostKeyFingerprint : std::string();
      question.role = std::string(sshclient::kRoleTarget);
      question.entryId = stored.id;
      question.cause = &sshclient::kErrHostKeyFingerprintChanged;
      co_return http::apiFail(status::conflict, "host_key_mismatch",
                              "已信任的 SSH 主机指纹在确认期间发生变化，请重新核对", question.toError());
    }
  }
  if (!updated) {
    if (updated.error().is(store::ErrSSHEntryNotFound))
      co_return http::apiFail(status::not_found, "ssh_entry_not_found", "SSH 条目不存在");
    co_return http::apiFail(status::internal_server_error, "store_failed", updated.error().message());
  }
  co_return co_await viewOf(std::move(*updated));
}

}  // namespace tavix::gateway
