// The endpoints of the page's shell: start-up status, PIN set-up, unlock,
// change and lock, the activity ping, the dashboard and the preferences.
#include "gateway/launcher/launcher_api.h"

#include "gateway/launcher/launcher_errors.h"
#include "http/api_reply.h"
#include "http/request_headers.h"

namespace tavix::gateway {

// The handler only carries both texts; AuthManager::setupPin compares them.
struct PinSetupRequest {
  std::string pin;
  std::string confirm;
};
struct PinUnlockRequest {
  std::string pin;
};
struct PinChangeRequest {
  std::string currentPin;
  std::string newPin;
  std::string confirm;
};

}  // namespace tavix::gateway

// A specialisation has to stand in a namespace that encloses tavix::base, so tavix::gateway is
// closed around these. It also has to come before the handlers below, whose decodeBody calls name
// the request types.
template <>
struct tavix::base::JsonSchema<tavix::gateway::PinSetupRequest> {
  using R = tavix::gateway::PinSetupRequest;
  static constexpr auto fields = std::make_tuple(field("pin", &R::pin), field("confirm", &R::confirm));
};
template <>
struct tavix::base::JsonSchema<tavix::gateway::PinUnlockRequest> {
  using R = tavix::gateway::PinUnlockRequest;
  static constexpr auto fields = std::make_tuple(field("pin", &R::pin));
};
template <>
struct tavix::base::JsonSchema<tavix::gateway::PinChangeRequest> {
  using R = tavix::gateway::PinChangeRequest;
  // The JSON names differ from the member names here, and the page depends on them. "confirm"
  // repeats the new PIN, not the current one.
  static constexpr auto fields = std::make_tuple(field("current_pin", &R::currentPin), field("new_pin", &R::newPin),
                                                 field("confirm", &R::confirm));
};

namespace tavix::gateway {
namespace {

// flag("unlocked") gives {"unlocked": true}, the data of a reply that only reports success.
base::OrderedJson flag(const char* key) {
  base::OrderedJson j = base::OrderedJson::object();
  j[key] = true;
  return j;
}

// Maps the error kind of a failed save to its answer: kErrPreferencesProxySecret, for one, becomes
// a 500 with the code "proxy_secret_failed", while the other two kinds are answered with a 400.
constexpr http::FailureAnswer kPreferencesAnswers[] = {
    {&kErrPreferencesProxyConfig, beast::http::status::bad_request, "proxy_config_failed"},
    {&kErrPreferencesProxySecret, beast::http::status::internal_server_error, "proxy_secret_failed"},
    {&kErrPreferencesStore, beast::http::status::bad_request, "preferences_failed"},
};
// Every failure of a save carries one of the kinds above.
constexpr http::FailureAnswer kPreferencesOtherwise{nullptr, beast::http::status::bad_request, "preferences_failed"};

// Hands the launcher's session to the page.
void setAuthCookie(LauncherService& launcher, http::Exchange& ex) {
  // insert adds a header line and keeps other Set-Cookie lines, where set would replace them. Call
  // this before the reply is written, since the headers go out with it.
  ex.responseHeaders().insert(beast::http::field::set_cookie, launcher.sessionCookieHeader());
}

}  // namespace

asio::awaitable<void> apiStatus(LauncherService& launcher, http::Exchange& ex) {
  // Hands over all cookies of this name, since the first one sent need not be the one that
  // unlocks.
  const LauncherService::Status status = launcher.status(http::cookies(ex, kSessionCookieName));
  base::OrderedJson data = base::OrderedJson::object();
  data["app_name"] = kDisplayName;
  data["pin_configured"] = status.pinConfigured;
  data["unlocked"] = status.unlocked;
  data["version"] = kVersion;
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> apiPinSetup(LauncherService& launcher, http::Exchange& ex) {
  // Answered before the body is read: an existing PIN is replaced only through apiPinChange, which
  // asks for the current one.
  if (launcher.pinConfigured()) {
    co_await http::writeError(ex, beast::http::status::conflict, "pin_configured", "PIN is already configured");
    co_return;
  }
  auto body = co_await http::decodeBody<PinSetupRequest>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto st = co_await launcher.auth().setupPin(std::move(body->pin), std::move(body->confirm));
  if (!st) {
    co_await http::writeError(ex, beast::http::status::bad_request, "pin_setup_failed", st.error().message());
    co_return;
  }
  // setupPin has already set the activity time, so this cookie is good from the next request on,
  // with no unlock in between.
  setAuthCookie(launcher, ex);
  co_await http::writeOK(ex, flag("unlocked"));
}

asio::awaitable<void> apiPinUnlock(LauncherService& launcher, http::Exchange& ex) {
  auto body = co_await http::decodeBody<PinUnlockRequest>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto st = co_await launcher.auth().unlock(std::move(body->pin));
  if (!st) {
    // The wrong PIN that starts a lockout still gets the 401 below, because unlock() reports it as
    // incorrect. After four failures the fifth is a 401, and a further try within the next 30
    // seconds is a 429.
    if (st.error().is(kErrPinLockout)) {
      co_await http::writeError(ex, beast::http::status::too_many_requests, "pin_locked", st.error().message());
    } else {
      // Takes every other failure too, so an unlock with no PIN configured also carries the code
      // "invalid_pin"; only the message tells the two apart.
      co_await http::writeError(ex, beast::http::status::unauthorized, "invalid_pin", st.error().message());
    }
    co_return;
  }
  setAuthCookie(launcher, ex);
  co_await http::writeOK(ex, flag("unlocked"));
}

asio::awaitable<void> apiPinChange(LauncherService& launcher, http::Exchange& ex) {
  auto body = co_await http::decodeBody<PinChangeRequest>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto st = co_await launcher.auth().changePin(std::move(body->currentPin), std::move(body->newPin),
                                               std::move(body->confirm));
  if (!st) {
    if (st.error().is(kErrPinLockout)) {
      co_await http::writeError(ex, beast::http::status::too_many_requests, "pin_locked", st.error().message());
    } else if (st.error().message() == kErrIncorrectPin.text) {
      // Matched by text, not by kind: if context were added to the message on its way here, a
      // wrong current PIN would fall through to the 400 below.
      co_await http::writeError(ex, beast::http::status::unauthorized, "invalid_pin", st.error().message());
    } else {
      // Reached when the confirmation differs, when no PIN is configured, or when making or
      // storing the new record fails.
      co_await http::writeError(ex, beast::http::status::bad_request, "pin_change_failed", st.error().message());
    }
    co_return;
  }
  // No cookie is sent: changing the PIN leaves the session token as it was, so the one the page
  // holds still matches.
  co_await http::writeOK(ex, flag("changed"));
}

asio::awaitable<void> apiPinLock(LauncherService& launcher, http::Exchange& ex) {
  // Locks the launcher for every page, as they share one activity time. The expired cookie only
  // clears this browser's copy.
  launcher.auth().lock();
  ex.responseHeaders().insert(beast::http::field::set_cookie, expiredSessionCookie());
  co_await http::writeOK(ex, flag("locked"));
}

asio::awaitable<void> apiActivity(LauncherService& launcher, http::Exchange& ex) {
  // Restarts the idle time. apiDashboard does not do so itself, so a page that polls has to report
  // its user's activity here.
  launcher.auth().touch();
  co_await http::writeOK(ex, flag("ok"));
}

asio::awaitable<void> apiDashboard(LauncherService& launcher, http::Exchange& ex) {
  // dashboard() returns the whole body with the ok envelope already around it; writeOK is for bare
  // data.
  co_await http::writeOKEnvelope(ex, co_await launcher.dashboard());
}

asio::awaitable<void> apiPreferences(LauncherService& launcher, http::Exchange& ex) {
  auto body = co_await http::decodeBody<PreferencesInput>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto stored = co_await launcher.updatePreferences(std::move(*body));
  if (!stored) {
    const http::ApiFailure f = http::answerFor(stored.error(), kPreferencesAnswers, kPreferencesOtherwise);
    co_await http::writeError(ex, f.status, f.code, f.message);
    co_return;
  }
  // Answers with the preferences as stored, which updatePreferences returns, and not with the
  // input.
  co_await http::writeOK(ex, base::toJson(*stored));
}

}  // namespace tavix::gateway
