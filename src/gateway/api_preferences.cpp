// The launcher's preferences with its own connection route, and the reset
// of everything that inherits that route when it changes.
#include <openssl/crypto.h>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "gateway/server.h"
#include "http/api_reply.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

// Saves the launcher's preferences together with the proxy password of its route, as one step that
// is either finished or taken back. apiPreferences prepares a proxy transaction, applies it,
// updates the store and only then commits; a failure after the preparation restores the
// transaction before the error is sent. If the route really changed, resetInheritedRoutes then
// resets the servers that follow it.
struct PreferencesInput {
  int64_t autoLockMinutes = 0;
  bool startMinimized = false;
  bool closeToTray = false;
  model::RoutePolicy route;
  std::string proxyPassword;
  // Stays unset when the field is missing, which proxySavePassword receives as distinct from
  // false, along with the stored choice.
  std::optional<bool> proxySavePassword;

  PreferencesInput() = default;
  // With copying and the destructor declared there is no implicit move, so moving this struct
  // copies the password, and each copy wipes its own.
  PreferencesInput(const PreferencesInput&) = default;
  PreferencesInput& operator=(const PreferencesInput&) = default;
  ~PreferencesInput() { OPENSSL_cleanse(proxyPassword.data(), proxyPassword.size()); }
};

}  // namespace tavix::gateway

template <>
struct tavix::base::JsonSchema<tavix::gateway::PreferencesInput> {
  using R = tavix::gateway::PreferencesInput;
  static constexpr auto fields =
      std::make_tuple(field("auto_lock_minutes", &R::autoLockMinutes), field("start_minimized", &R::startMinimized),
                      field("close_to_tray", &R::closeToTray), field("route", &R::route),
                      field("proxy_password", &R::proxyPassword), field("proxy_save_password", &R::proxySavePassword));
};

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// Surrounding space and letter case in the stored mode do not matter.
bool inheritsLauncherRoute(const model::RoutePolicy& route) {
  return base::toLowerAscii(base::trimSpace(route.mode)) == model::kRouteInherit;
}

}  // namespace

asio::awaitable<void> Server::apiPreferences(http::Exchange& ex) {
  auto body = co_await http::decodeBody<PreferencesInput>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  // Taken before the update, as the comparison at the end needs the old route.
  const model::Preferences before = store_->Snapshot().preferences;
  const bool save = proxySavePassword(body->proxySavePassword, body->route, before.route.proxy.savePassword);
  auto tx = co_await prepareProxyRoute(std::string(kLauncherRouteOwner), body->proxyPassword, save, body->route);
  if (!tx) {
    co_await http::writeError(ex, beast::http::status::bad_request, "proxy_config_failed", tx.error().message());
    co_return;
  }
  model::Preferences next;
  // Fields not set here keep the defaults of model::Preferences. The route comes from the
  // transaction, not from the body.
  next.autoLockMinutes = body->autoLockMinutes;
  next.startMinimized = body->startMinimized;
  next.closeToTray = body->closeToTray;
  next.route = tx->route();

  auto applied = co_await applyProxyTransaction(*tx);
  if (!applied) {
    // A failed apply is restored too, in case part of it took effect.
    co_await restoreProxyTransaction(*tx, "preferences");
    co_await http::writeError(ex, beast::http::status::internal_server_error, "proxy_secret_failed",
                              applied.error().message());
    co_return;
  }
  // The lambda borrows next from this coroutine, which waits here for the result.
  auto stored = co_await http::offload(blocking_, [&] { return store_->UpdatePreferences(next); });
  if (!stored) {
    co_await restoreProxyTransaction(*tx, "preferences");
    co_await http::writeError(ex, beast::http::status::bad_request, "preferences_failed", stored.error().message());
    co_return;
  }
  // From here on there is no way back, so nothing that can still refuse the change may follow.
  tx->Commit();

  const model::Preferences after = store_->Snapshot().preferences;
  // Compares what the store now holds with what it held before. Both sides are normalised, so a
  // mere difference in spelling does not end running sessions.
  if (model::RouteFingerprint(model::NormalizeRoutePolicy(before.route)) !=
      model::RouteFingerprint(model::NormalizeRoutePolicy(after.route))) {
    resetInheritedRoutes();
  }
  co_await http::writeOK(ex, base::toJson(after));
}

void Server::resetInheritedRoutes() {
  const model::State state = store_->Snapshot();
  // Walks its own copy of the state, so resets cannot disturb the loop. Servers with a route of
  // their own keep their sessions.
  for (const auto& s : state.servers) {
    if (inheritsLauncherRoute(s.route)) resetServerRuntime(s.id);
  }
  // SSH entries that inherit the route drop their host sessions and live
  // system information here once the SSH session registry exists.
}

}  // namespace tavix::gateway
