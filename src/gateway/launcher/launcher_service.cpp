#include "gateway/launcher/launcher_service.h"

namespace tavix::gateway {

base::Result<std::unique_ptr<LauncherService>> LauncherService::create(Parts parts) {
  auto auth = AuthManager::create(parts.store.get(), parts.random, parts.clock);
  if (!auth) return base::fail(auth.error());
  return std::unique_ptr<LauncherService>(new LauncherService(std::move(parts), std::move(*auth)));
}

LauncherService::LauncherService(Parts parts, std::unique_ptr<AuthManager> auth)
    : parts_(std::move(parts)), auth_(std::move(auth)) {}

LauncherService::Status LauncherService::status(const std::vector<std::string>& cookies) {
  const auto state = parts_.store->current();
  Status out;
  out.pinConfigured = state->PinConfigured();
  out.unlocked = auth_->unlockingCookie(cookies, state->preferences).has_value();
  return out;
}

std::optional<std::string> LauncherService::unlockingCookie(const std::vector<std::string>& cookies) {
  // Every locked request asks: the shared state, not a copy of every server.
  const auto state = parts_.store->current();
  return auth_->unlockingCookie(cookies, state->preferences);
}

bool LauncherService::isUnlocked() { return auth_->isUnlocked(parts_.store->current()->preferences); }

bool LauncherService::pinConfigured() const { return parts_.store->current()->PinConfigured(); }

std::string LauncherService::sessionCookieHeader() const { return sessionCookie(auth_->cookieValue()); }

}  // namespace tavix::gateway
