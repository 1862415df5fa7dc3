// Fixed error values of the state store; callers test for them by identity.
#pragma once

#include "base/error.h"
#include "model/validate.h"

namespace tavix::store {

inline constexpr base::ErrorKind ErrServerNotFound{"server not found"};
inline constexpr base::ErrorKind ErrInvalidServerOrder{"invalid server order"};
inline constexpr base::ErrorKind ErrSSHEntryNotFound{"SSH entry not found"};
inline constexpr base::ErrorKind ErrInvalidSSHEntryOrder{"invalid SSH entry order"};
inline constexpr base::ErrorKind ErrSSHEntryInUse{"SSH entry is used as a bastion"};
inline constexpr base::ErrorKind ErrSSHHostKeyChanged{"SSH host key changed"};
inline constexpr base::ErrorKind ErrPINAlreadyConfigured{"PIN is already configured"};
inline constexpr base::ErrorKind ErrPINNotConfigured{"PIN is not configured"};
// Every whole-state check error wraps it; the store's own server checks wrap
// their errors in it too.
using model::ErrInvalidLauncherState;
inline constexpr base::ErrorKind ErrNewerState{"launcher state is from a newer version"};
// Another store (in this process or another) holds the data directory.
inline constexpr base::ErrorKind ErrStateInUse{"launcher state is in use by another process"};

}  // namespace tavix::store
