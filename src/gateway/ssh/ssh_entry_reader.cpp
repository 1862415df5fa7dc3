/*
 * Assembles what the page shows of an entry from the store, the session manager, the route
 * resolver and the secret store. sshView does the blocking work and may be called directly by code
 * already on the blocking pool; viewOf wraps it for coroutines.
 */
#include "gateway/ssh/ssh_entry_reader.h"

#include "gateway/ssh/ssh_secret_transaction.h"
#include "http/offload.h"

namespace tavix::gateway {

namespace asio = boost::asio;

SSHEntryReader::SSHEntryReader(std::shared_ptr<store::Store> store,
                               std::shared_ptr<security::SSHSecretStore> sshSecrets,
                               std::shared_ptr<SSHSessionManager> sessions, RoutingService& routing,
                               asio::thread_pool& blocking)
    : store_(std::move(store)),
      sshSecrets_(std::move(sshSecrets)),
      sessions_(std::move(sessions)),
      routing_(routing),
      blocking_(blocking) {}

model::SSHView SSHEntryReader::sshView(const model::SSHEntry& entry) {
  model::SSHView view;
  view.sshEntry = entry;
  view.status = sessions_->status(entry.id);
  std::optional<model::SSHSystemInfo> live = sessions_->systemInfo(entry.id);
  std::optional<model::SSHSystemInfo> persisted = store_->sshSystemInfo(entry.id);
  // The live summary wins unless it holds an error and a persisted one exists. A failed refresh
  // thus shows the last stored summary, and the error appears only when nothing was stored.
  if (live && !(live->error.size() > 0 && persisted)) {
    view.system = std::move(live);
  } else if (persisted) {
    view.system = std::move(persisted);
  } else if (live) {
    view.system = std::move(live);
  }
  const RouteResolver routes = routing_.routes();
  // A live session overrides the status read above. Its own route fingerprint goes to the route
  // view, because the entry may have been edited since it connected.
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
    // Only the presence of a credential is reported, so the value is wiped at once. A failed read
    // shows as nothing saved.
    view.hasSavedSecret = saved && saved->has_value();
    if (saved && *saved) wipeSecret(**saved);
  }
  return view;
}

asio::awaitable<model::SSHView> SSHEntryReader::viewOf(model::SSHEntry entry) {
  // The entry is held by value in this frame, so the pool thread can use it by reference until the
  // await ends.
  co_return co_await http::offload(blocking_, [&] { return sshView(entry); });
}

asio::awaitable<base::Result<std::optional<model::SSHSecret>>> SSHEntryReader::savedSecret(std::string id) {
  if (!sshSecrets_) co_return std::optional<model::SSHSecret>();
  co_return co_await http::offload(blocking_, [&] { return sshSecrets_->Get(id); });
}

asio::awaitable<base::Result<ResolvedRoute>> SSHEntryReader::resolveRoute(model::SSHEntry entry) {
  const RouteResolver resolver = routing_.routes();
  co_return co_await http::offload(blocking_, [&] { return resolver.resolveSSH(std::nullopt, entry); });
}

}  // namespace tavix::gateway
