// The launcher's preferences with its own connection route, and the reset
// of everything that inherits that route when it changes.
#include "base/json.h"
#include "base/text.h"
#include "gateway/launcher/launcher_errors.h"
#include "gateway/launcher/launcher_service.h"
#include "http/offload.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// The mode is compared trimmed and in lower case, so stray blanks or capitals in a stored route do
// not hide that it inherits.
bool inheritsLauncherRoute(const model::RoutePolicy& route) {
  return base::toLowerAscii(base::trimSpace(route.mode)) == model::kRouteInherit;
}

}  // namespace

asio::awaitable<base::Result<model::Preferences>> LauncherService::updatePreferences(PreferencesInput input) {
  store::Store& store = *parts_.store;
  RoutingService& routing = *parts_.routing;
  // Taken before anything changes, as the old side of the route comparison at the end.
  const model::Preferences before = store.snapshot().preferences;
  const bool save = proxySavePassword(input.proxySavePassword, input.route, before.route.proxy.savePassword);
  auto tx =
      co_await routing.prepareProxyRoute(std::string(kLauncherRouteOwner), input.proxyPassword, save, input.route);
  if (!tx) co_return base::failAs(kErrPreferencesProxyConfig, tx.error().message());
  model::Preferences next;
  next.autoLockMinutes = input.autoLockMinutes;
  next.startMinimized = input.startMinimized;
  next.closeToTray = input.closeToTray;
  // The route stored is the one the transaction answers, not the one the request sent.
  next.route = tx->route();

  // The password is applied before the preferences are stored. If either step fails, the
  // transaction is restored, so a refused request does not leave the new password beside the old
  // route.
  auto applied = co_await routing.applyProxyTransaction(*tx);
  if (!applied) {
    co_await routing.restoreProxyTransaction(*tx, "preferences");
    co_return base::failAs(kErrPreferencesProxySecret, applied.error().message());
  }
  // The lambda borrows next and store from this coroutine's frame, which stays in place while the
  // pool works.
  auto stored = co_await http::offload(*parts_.blocking, [&] { return store.updatePreferences(next); });
  if (!stored) {
    co_await routing.restoreProxyTransaction(*tx, "preferences");
    co_return base::failAs(kErrPreferencesStore, stored.error().message());
  }
  // Only now have both halves succeeded; no restore may follow.
  tx->commit();

  // Both sides are normalized first, so a difference that normalization removes resets nothing.
  // The new side is read back from the store, which already holds the route by the time dependents
  // are reset.
  const model::Preferences after = store.snapshot().preferences;
  if (model::RouteFingerprint(model::NormalizeRoutePolicy(before.route)) !=
      model::RouteFingerprint(model::NormalizeRoutePolicy(after.route))) {
    resetInheritedRoutes();
  }
  co_return after;
}

void LauncherService::resetInheritedRoutes() {
  const model::State state = parts_.store->snapshot();
  for (const auto& s : state.servers) {
    if (inheritsLauncherRoute(s.route)) parts_.servers->resetServerRuntime(s.id);
  }
  // The SSH fleet may be absent; the servers have been reset by then.
  if (!parts_.ssh) return;
  for (const auto& e : state.sshEntries) {
    if (inheritsLauncherRoute(e.route)) parts_.ssh->resetEntry(e.id);
  }
}

}  // namespace tavix::gateway
