// The failures of saving the preferences that a caller tells apart; each
// keeps the cause's text as its message (launcher_api.cpp answers them).
#pragma once

#include "base/error.h"

namespace tavix::gateway {

// The launcher's route or proxy settings do not make a route.
inline constexpr base::ErrorKind kErrPreferencesProxyConfig{"launcher proxy settings refused"};
// The launcher's proxy password could not be saved.
inline constexpr base::ErrorKind kErrPreferencesProxySecret{"launcher proxy password store failed"};
inline constexpr base::ErrorKind kErrPreferencesStore{"preferences could not be stored"};

}  // namespace tavix::gateway
