// The preferences request: the user's settings and the launcher's own
// connection route with its proxy password.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "model/records.h"

namespace tavix::gateway {

// The declared destructor and copy operations leave the type without a move, so even std::move
// copies it. Each copy owns its own password text and wipes it when it ends.
struct PreferencesInput {
  int64_t autoLockMinutes = 0;
  bool startMinimized = false;
  bool closeToTray = false;
  model::RoutePolicy route;
  std::string proxyPassword;
  // Empty when the request does not state a choice, which is distinct from an explicit false.
  std::optional<bool> proxySavePassword;

  PreferencesInput() = default;
  PreferencesInput(const PreferencesInput&) = default;
  PreferencesInput& operator=(const PreferencesInput&) = default;
  // OPENSSL_cleanse is used because the compiler may drop an ordinary overwrite of memory that is
  // about to be freed.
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
