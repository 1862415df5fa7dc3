/*
 * Dials SSH hosts, either to try out an entry or to open a session that stays registered. Both
 * paths build the input, find a secret, resolve a route, fetch the bastion's secret and hand it
 * all to sshclient::connectWithOptions(). A test then closes its client; connectEntry() registers
 * it in sessions_ with the route's fingerprint and answers from the registered session. Dial
 * errors pass through connectFailureOf(), which gives them the kinds the API answers by.
 */
#include "gateway/ssh/ssh_connect.h"

#include "base/text.h"
#include "gateway/ssh/ssh_errors.h"
#include "gateway/ssh/ssh_secret_transaction.h"
#include "http/offload.h"
#include "sshclient/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// Makes copies and leaves the source readable, so each caller wipes the saved secret right after
// this call.
sshclient::Secrets secretsOf(const model::SSHSecret& saved) {
  return sshclient::Secrets{sshclient::SecretText(saved.password), sshclient::SecretText(saved.privateKey),
                            sshclient::SecretText(saved.passphrase)};
}

// A failed dial as the user is told: host-key questions carry what was
// observed and expected (and which hop asked), refused credentials say
// whose they were (the bastion's by its name), anything else keeps its
// text.
base::Error connectFailureOf(const base::Error& err, const std::optional<model::SSHEntry>& bastion) {
  // Only a changed fingerprint becomes a mismatch; any other host-key cause is reported as
  // unknown. Wrapping hk->toError() keeps the observed and expected values for the reply.
  if (const auto* hk = sshclient::asHostKeyError(err)) {
    const bool changed = hk->cause == &sshclient::kErrHostKeyFingerprintChanged;
    return base::failAs(changed ? kErrSSHHostKeyMismatch : kErrSSHHostKeyUnknown, hk->toError()).error();
  }
  if (err.is(sshclient::kErrBastionAuthenticationFailed)) {
    const std::string name = bastion ? bastion->name : std::string();
    return base::failAs(kErrSSHBastionAuthFailed,
                        "跳板机「" + name + "」SSH 认证失败，请检查该跳板机条目保存的用户名、密码或私钥")
        .error();
  }
  if (err.is(sshclient::kErrAuthenticationFailed)) {
    return base::failAs(kErrSSHAuthFailed, "SSH 认证失败，请检查用户名、密码或私钥").error();
  }
  return base::failAs(kErrSSHConnectFailed, err).error();
}

}  // namespace

SSHConnector::SSHConnector(std::shared_ptr<store::Store> store, std::shared_ptr<SSHSessionManager> sessions,
                           RoutingService& routing, asio::thread_pool& blocking, SSHEntryReader& reader,
                           SSHSystemRefresh& refresh)
    : store_(std::move(store)),
      sessions_(std::move(sessions)),
      routing_(routing),
      blocking_(blocking),
      reader_(reader),
      refresh_(refresh) {}

// A route without a bastion succeeds with empty secrets, so callers need no branch of their own. A
// failed read and a secret that was never saved get different kinds, answered with 500 and 400.
asio::awaitable<base::Result<sshclient::Secrets>> SSHConnector::bastionSecret(const ResolvedRoute& route) {
  if (!route.bastion) co_return sshclient::Secrets{};
  auto saved = co_await reader_.savedSecret(route.bastion->id);
  if (!saved) co_return base::failAs(kErrSSHSecretStore, saved.error().message());
  if (!*saved) co_return base::failAs(kErrSSHBastionSecretMissing, "跳板机没有可用的已保存 SSH 凭据");
  sshclient::Secrets out = secretsOf(**saved);
  wipeSecret(**saved);
  co_return out;
}

asio::awaitable<base::Result<SSHTestReply>> SSHConnector::testEntry(SSHEntryInput input) {
  std::optional<model::SSHEntry> stored;
  // An id that matches no stored entry is no error: the input is then built like a new entry.
  if (const std::string id = base::trimmed(input.entryId.value_or("")); !id.empty()) stored = store_->sshEntry(id);
  auto built = buildSSHEntry(stored ? &*stored : nullptr, input);
  if (!built) co_return base::failAs(kErrSSHEntryInvalid, built.error().message());
  model::SSHEntry candidate = built->entry;
  sshclient::Secrets secrets = std::move(built->secrets);
  // A typed secret wins. The saved one is used only when none was typed and the candidate keeps
  // its secret; a failed read does not end the test here, as it does in connectEntry().
  if (stored && !hasSSHSecret(secrets) && candidate.saveSecret) {
    auto saved = co_await reader_.savedSecret(stored->id);
    if (saved && *saved) {
      secrets = secretsOf(**saved);
      wipeSecret(**saved);
    }
  }
  if (const std::string accept = base::trimmed(input.acceptFingerprint.value_or("")); !accept.empty()) {
    if (!plausibleFingerprint(accept)) co_return base::failAs(kErrSSHFingerprintInvalid, "SSH 主机指纹格式无效");
    // An accepted fingerprint only fills a gap. One that is already known stays, so accepting a
    // key here cannot hide that the host's key changed.
    if (candidate.hostKeyFingerprint.empty()) candidate.hostKeyFingerprint = accept;
  }
  // The clock starts before the route and the bastion's secret are looked up: if those take 3 of
  // the 25 seconds, the dial has 22 left.
  const route::Deadline deadline = route::deadlineIn(kSSHConnectLimit);
  const RouteResolver resolver = routing_.routes();
  const std::string typedProxy = input.proxyPassword.value_or("");
  // Resolving runs on the blocking pool to keep the network thread free. The lambda refers to
  // locals of this frame, which stay valid because the result is awaited at once.
  auto route =
      co_await http::offload(blocking_, [&] { return resolver.resolveSSHTestRoute(stored, typedProxy, candidate); });
  if (!route) co_return base::failAs(kErrSSHRouteConfig, route.error().message());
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
  if (!connected) co_return base::fail(connectFailureOf(connected.error(), route->bastion));
  // Closing waits for the connection's thread; that is no work for a
  // network thread.
  sessions_->closeClient(connected->client);
  SSHTestReply reply;
  reply.fingerprint = connected->fingerprint;
  reply.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(connected->latency).count();
  co_return reply;
}

asio::awaitable<base::Result<SSHConnected>> SSHConnector::connectEntry(model::SSHEntry stored, SSHEntryInput input) {
  auto built = buildSSHEntry(&stored, input);
  if (!built) co_return base::failAs(kErrSSHSecretInvalid, built.error().message());
  sshclient::Secrets secrets = std::move(built->secrets);
  // With neither a typed nor a saved secret this is no failure yet; the dial goes ahead with empty
  // secrets.
  if (!hasSSHSecret(secrets)) {
    auto saved = co_await reader_.savedSecret(stored.id);
    if (!saved) co_return base::failAs(kErrSSHSecretStore, saved.error().message());
    if (*saved) {
      secrets = secretsOf(**saved);
      wipeSecret(**saved);
    }
  }
  // Resolved even when a session is live, because the route's fingerprint decides whether that
  // session can be reused.
  auto route = co_await reader_.resolveRoute(stored);
  if (!route) co_return base::failAs(kErrSSHRouteConfig, route.error().message());

  // A session on the same route is kept and its system info refreshed, with no new dial. On
  // another route it is removed before dialing, so a dial that then fails leaves the entry
  // disconnected.
  if (auto live = sessions_->active(stored.id)) {
    if (live->routeFingerprint == route->fingerprint) {
      co_await refresh_.collectAndStoreSSHSystemInfo(stored.id);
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
  // Unlike in testEntry(), the limit starts here, so the dial gets the full 25 seconds.
  options.deadline = route::deadlineIn(kSSHConnectLimit);
  auto connecting = sshclient::connectWithOptions(std::move(secrets), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return base::fail(connectFailureOf(connected.error(), route->bastion));

  // A refused client belongs to no session, so it must be closed here or the connection would stay
  // open with nothing to end it.
  if (auto st = sessions_->addWithRoute(connected->client, connected->latency, route->fingerprint, stored); !st) {
    sessions_->closeClient(connected->client);
    co_return base::failAs(kErrSSHCapacity, st.error().message());
  }
  // No result is looked at, so the connect does not depend on what the collection found. The view
  // in the answer is built after it.
  co_await refresh_.collectAndStoreSSHSystemInfo(stored.id);
  co_return co_await connectedResponse(stored);
}

// Looks the session up again instead of taking it from the caller, since it can be dropped while
// the system info is being collected.
asio::awaitable<base::Result<SSHConnected>> SSHConnector::connectedResponse(model::SSHEntry entry) {
  auto session = sessions_->active(entry.id);
  if (!session || !session->client) {
    // Dropped again (a reset or another window's disconnect) before the
    // answer.
    co_return base::failAs(kErrSSHConnectFailed, "SSH connection is closed");
  }
  SSHConnected out;
  out.view = co_await reader_.viewOf(entry);
  out.activeCount = sessions_->count();
  out.entryId = entry.id;
  out.fingerprint = session->client->fingerprint();
  out.latencyMs = session->latencyMs;
  out.name = entry.name;
  co_return out;
}

// The result is discarded on purpose: disconnecting an entry that has no session counts as done.
void SSHConnector::disconnectEntry(const std::string& entryId) { (void)sessions_->remove(entryId); }

}  // namespace tavix::gateway
