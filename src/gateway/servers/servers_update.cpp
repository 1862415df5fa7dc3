// Editing a server: one transaction over the proxy secret, the saved
// password and the state file, undone step by step when a later step fails.
#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/servers/server_input.h"
#include "gateway/servers/servers_errors.h"
#include "gateway/servers/servers_records.h"
#include "gateway/servers/sign_in.h"
#include "gateway/servers/status_refresh.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

asio::awaitable<base::Result<model::Server>> ServerRecords::updateServerRecord(model::Server old, ServerInput input) {
  const route::Deadline deadline = route::deadlineIn(kServerSaveLimit);
  auto built = buildServer(&old, input);
  if (!built) co_return base::failAs(kErrInvalidServer, built.error().message());
  model::Server record = built->record;
  const std::string& typed = built->password;

  auto planned = co_await planServerRoute(old.id, input.proxyPassword.value_or(std::string()),
                                          proxySavePassword(input.proxySavePassword, record.route,
                                                            model::NormalizeRoutePolicy(old.route).proxy.savePassword),
                                          record);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  ProxyRouteTransaction& tx = planned->tx;
  const ResolvedRoute& route = planned->route;

  // Only an edit of where or how the instance is reached is verified again;
  // a new name or note never asks about the certificate.
  if (serverConnectionSettingsChanged(old, record)) {
    auto verified = co_await verifyBeforeSave(record, route, tlsTrustInputFromServer(input), tx, deadline);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    if (base::isBlank(record.tavixId)) record = std::move(*verified);
  }
  if (!base::isBlank(record.tavixId)) {
    record.tlsOrigin.clear();
    record.tlsFingerprint.clear();
  }

  auto read = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), old.id); });
  if (!read) {
    co_await routing_.restoreProxyTransaction(tx, old.id);
    co_return base::failAs(kErrCredentialFailed, read.error().message());
  }
  const bool hadSaved = read->has_value();
  WipedText saved{hadSaved ? std::move(**read) : std::string()};
  if (hadSaved) OPENSSL_cleanse((*read)->data(), (*read)->size());

  // A password is asked for only when the edit starts saving one or signs in
  // as someone else; a quick edit of a record that already saves its
  // password (or has none to save yet) goes through.
  const bool userChanged = base::trimSpace(old.username) != base::trimSpace(record.username);
  if (record.savePassword && typed.empty() && saved.text.empty() && (!old.savePassword || userChanged)) {
    co_await routing_.restoreProxyTransaction(tx, old.id);
    co_return base::failAs(kErrPasswordRequired, "a password is required when saving credentials");
  }

  if (auto st = co_await routing_.applyProxyTransaction(tx); !st) {
    co_await routing_.restoreProxyTransaction(tx, old.id);
    co_return base::failAs(kErrProxySecretFailed, st.error().message());
  }

  bool credentialChanged = false;
  base::Status credential;
  if (record.savePassword) {
    const std::string& password = typed.empty() ? saved.text : typed;
    if (!password.empty() || hadSaved) {
      credential = co_await http::offload(
          blocking_, [&] { return writeSavedPassword(credentials_.get(), old.id, record.username, password); });
      credentialChanged = true;
    }
  } else if (hadSaved) {
    credential = co_await http::offload(blocking_, [&] { return deleteSavedPassword(credentials_.get(), old.id); });
    credentialChanged = true;
  }
  if (!credential) {
    co_await routing_.restoreProxyTransaction(tx, old.id);
    co_return base::failAs(kErrCredentialFailed, credential.error().message());
  }

  // Whatever was known about the old sign-in no longer holds after these
  // changes; the suspension of background checks goes with it.
  const bool resetsRuntime = serverRuntimeSettingsChanged(old, record) || !typed.empty();
  auto stored = co_await http::offload(blocking_, [&] {
    return store_->updateServer(old.id, [&](model::Server& s) -> base::Status {
      s = record;
      if (resetsRuntime) s.backgroundCheckSuspended = false;
      return {};
    });
  });
  if (!stored) {
    // A delete that came in meanwhile wins: nothing of the server may stay.
    const bool deleted = stored.error().is(store::ErrServerNotFound);
    if (credentialChanged || deleted) {
      auto restored = co_await http::offload(blocking_, [&]() -> base::Status {
        if (!deleted && !saved.text.empty())
          return writeSavedPassword(credentials_.get(), old.id, old.username, saved.text);
        return deleteSavedPassword(credentials_.get(), old.id);
      });
      if (!restored) logger_.logf("restore credential for %s: %s", old.id.c_str(), restored.error().message().c_str());
    }
    co_await routing_.restoreProxyTransaction(tx, old.id);
    if (deleted) {
      if (auto st = co_await routing_.proxySecretDelete(old.id); !st)
        logger_.logf("delete proxy secret of deleted server %s: %s", old.id.c_str(), st.error().message().c_str());
      co_return base::failAs(kErrServerGone, "server not found");
    }
    co_return base::failAs(kErrStoreFailed, stored.error().message());
  }
  tx.commit();
  if (serverRuntimeSettingsChanged(old, *stored) || !typed.empty()) {
    signIn_.resetServer(old.id);
    stored->backgroundCheckSuspended = false;
  }
  refresh_.maybeRefresh(*stored);
  co_return std::move(*stored);
}

}  // namespace tavix::gateway
