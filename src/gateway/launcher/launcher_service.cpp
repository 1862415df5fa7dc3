/*
 * Answers whether the launcher is locked by joining two sources: the PIN lock, which judges the
 * session, and the store, which holds the current preferences. status and isUnlocked read the
 * store anew on each call, so a changed preference counts from the next question on.
 */
#include "gateway/launcher/launcher_service.h"

namespace tavix::gateway {

base::Result<std::unique_ptr<LauncherService>> LauncherService::create(Parts parts) {
  if (!parts.auth) return base::failMsg("launcher area without its PIN lock");
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<LauncherService>(new LauncherService(std::move(parts)));
}

LauncherService::LauncherService(Parts parts) : parts_(std::move(parts)), auth_(parts_.auth) {}

LauncherService::Status LauncherService::status(const std::vector<std::string>& cookies) {
  const auto state = parts_.store->current();
  Status out;
  out.pinConfigured = state->pinConfigured();
  out.unlocked = auth_->unlockingCookie(cookies, state->preferences).has_value();
  return out;
}

std::optional<std::string> LauncherService::unlockingCookie(const std::vector<std::string>& cookies) {
  return auth_->unlockingCookie(cookies);
}

bool LauncherService::isUnlocked() { return auth_->isUnlocked(parts_.store->current()->preferences); }

bool LauncherService::pinConfigured() const { return parts_.store->current()->pinConfigured(); }

std::string LauncherService::sessionCookieHeader() const { return sessionCookie(auth_->cookieValue()); }

}  // namespace tavix::gateway
