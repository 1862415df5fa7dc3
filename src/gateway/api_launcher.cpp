// The endpoints of the page's shell: start-up status, PIN set-up, unlock,
// change and lock, and the activity ping.
#include <openssl/crypto.h>

#include "gateway/server.h"
#include "http/api_reply.h"

namespace tavix::gateway {

// Answers the page's status, PIN and activity calls by handing them to auth_ and turning the
// result into a status and an error code. The three PIN calls with a body decode it first through
// the schemas below, with 400 for one that does not parse. Set-up and unlock add the session
// cookie to a successful reply, and lock expires it. Headers travel with the reply, so the cookie
// has to be set before writeOK.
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
  static constexpr auto fields = std::make_tuple(field("current_pin", &R::currentPin), field("new_pin", &R::newPin),
                                                 field("confirm", &R::confirm));
};

namespace tavix::gateway {
namespace {

// flag("unlocked") gives {"unlocked": true}.
base::OrderedJson flag(const char* key) {
  base::OrderedJson j = base::OrderedJson::object();
  j[key] = true;
  return j;
}

}  // namespace

asio::awaitable<void> Server::apiStatus(http::Exchange& ex) {
  // One snapshot serves both answers, so pin_configured and the preferences used for unlocked come
  // from the same state.
  const model::State state = store_->Snapshot();
  // Takes every cookie of that name, since a browser may send several, and asks whether one of
  // them unlocks. Only the yes or no goes into the reply.
  const bool unlocked = auth_->UnlockingCookie(ex.cookies(kSessionCookieName), state.preferences).has_value();
  base::OrderedJson data = base::OrderedJson::object();
  data["app_name"] = kDisplayName;
  data["pin_configured"] = state.PinConfigured();
  data["unlocked"] = unlocked;
  data["version"] = kVersion;
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> Server::apiPinSetup(http::Exchange& ex) {
  // With a PIN in place the request ends in 409 before its body is read.
  if (store_->Snapshot().PinConfigured()) {
    co_await http::writeError(ex, beast::http::status::conflict, "pin_configured", "PIN is already configured");
    co_return;
  }
  auto body = co_await http::decodeBody<PinSetupRequest>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto st = co_await auth_->SetupPIN(std::move(body->pin), std::move(body->confirm));
  if (!st) {
    co_await http::writeError(ex, beast::http::status::bad_request, "pin_setup_failed", st.error().message());
    co_return;
  }
  // The browser that set the PIN is signed in at once and need not call unlock.
  setAuthCookie(ex);
  co_await http::writeOK(ex, flag("unlocked"));
}

asio::awaitable<void> Server::apiPinUnlock(http::Exchange& ex) {
  auto body = co_await http::decodeBody<PinUnlockRequest>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto st = co_await auth_->Unlock(std::move(body->pin));
  if (!st) {
    // A lockout gets 429 and a wrong PIN 401, so the page can tell waiting from trying again.
    if (st.error().is(kErrPinLockout)) {
      co_await http::writeError(ex, beast::http::status::too_many_requests, "pin_locked", st.error().message());
    } else {
      co_await http::writeError(ex, beast::http::status::unauthorized, "invalid_pin", st.error().message());
    }
    co_return;
  }
  setAuthCookie(ex);
  co_await http::writeOK(ex, flag("unlocked"));
}

asio::awaitable<void> Server::apiPinChange(http::Exchange& ex) {
  auto body = co_await http::decodeBody<PinChangeRequest>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  auto st = co_await auth_->ChangePIN(std::move(body->currentPin), std::move(body->newPin), std::move(body->confirm));
  if (!st) {
    if (st.error().is(kErrPinLockout)) {
      co_await http::writeError(ex, beast::http::status::too_many_requests, "pin_locked", st.error().message());
    } else if (st.error().message() == kErrIncorrectPin.text) {
      co_await http::writeError(ex, beast::http::status::unauthorized, "invalid_pin", st.error().message());
    } else {
      co_await http::writeError(ex, beast::http::status::bad_request, "pin_change_failed", st.error().message());
    }
    co_return;
  }
  // Unlike set-up and unlock, this sends no new cookie.
  co_await http::writeOK(ex, flag("changed"));
}

asio::awaitable<void> Server::apiPinLock(http::Exchange& ex) {
  // Locks on the server side first; the expired cookie then makes the browser drop its own.
  auth_->Lock();
  ex.responseHeaders().insert(beast::http::field::set_cookie, expiredSessionCookie());
  co_await http::writeOK(ex, flag("locked"));
}

asio::awaitable<void> Server::apiActivity(http::Exchange& ex) {
  // The call itself is the signal; no body is read.
  auth_->Touch();
  co_await http::writeOK(ex, flag("ok"));
}

}  // namespace tavix::gateway
