// Sign-in and session upkeep of stored remote instances: the connect and
// disconnect actions, reuse of a live session, the choice of password, the
// marks that stop the launcher from retrying a rejected saved password, and
// the remembered instance id and remote version of each server.
//
// The steps themselves are methods of ServersService (sign_in.cpp); this
// header holds their constants, error values and the small pure rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "model/records.h"

namespace tavix::gateway {

// Time limits of the connect action, of the log-out of a session that the
// fast path or a disconnect drops, and of a log-out that no request waits for.
inline constexpr std::chrono::seconds kConnectLimit{25};
inline constexpr std::chrono::seconds kSessionDropLogoutLimit{8};
inline constexpr std::chrono::seconds kBackgroundLogoutLimit{5};
// A remote session whose login names no lifetime.
inline constexpr std::chrono::hours kDefaultSessionLifetime{24 * 7};

inline constexpr base::ErrorKind errPasswordRequired{"this server needs a password"};
inline constexpr std::string_view kInstanceChangedDuringLogin = "登录期间远程 Tavix 实例已变更";
// The server's record changed (edited, deleted, its password or route
// reset) while a sign-in or refresh of it was on the way: what that work
// found belongs to the old settings and is not kept.
inline constexpr base::ErrorKind errServerChangedDuringSignIn{
    "the server's settings changed during sign-in; connect again"};
inline constexpr base::ErrorKind errSignInBusy{"another sign-in of this server is still in progress"};

// An earlier rejection of the password is on record; the remote's reason
// travels as the payload.
struct SavedAuthError final : base::ErrorPayload {
  std::string Message;
  std::string text() const;
};
base::Error makeSavedAuthError(std::string message);
const SavedAuthError* asSavedAuthError(const base::Error& err);

// The remote's reason of a 401 ("remote API returned HTTP 401" when it gave
// none), or empty text when the error is no 401.
std::string unauthorizedMessage(const base::Error& err);

// Both trimmed; empty when they differ (the caller ends the sign-in), else
// the login's when it has one, else the probe's. `changed` tells the cases
// apart.
std::string authenticatedInstanceID(std::string_view probeID, std::string_view loginID, bool* changed);
std::string preferredRemoteVersion(std::string_view probeVersion, std::string_view loginVersion);
base::Time sessionExpiry(const base::Time& now, int64_t expiresIn);

// Whether a live session (or metric session) signed in for `session` may
// serve the stored record `stored`: same target and same user name.
bool sameSignInTarget(const model::Server& session, const model::Server& stored);

// The record with another record's runtime base URL and entry query.
model::Server withRuntimeAddress(model::Server record, const model::Server& runtime);

}  // namespace tavix::gateway
