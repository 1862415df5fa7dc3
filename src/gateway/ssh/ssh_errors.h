// The failures of the SSH entries and connections that a caller tells
// apart. Each carries the text shown to the user as its own message; the
// API answers each kind with a status and code of its own (ssh_answers.cpp).
#pragma once

#include "base/error.h"

namespace tavix::gateway {

// The entry (or the credentials typed with it) does not make a valid entry.
inline constexpr base::ErrorKind kErrSSHEntryInvalid{"invalid SSH entry"};
// The credentials typed for one connection are unusable.
inline constexpr base::ErrorKind kErrSSHSecretInvalid{"invalid SSH credential"};
inline constexpr base::ErrorKind kErrSSHEntryNotFound{"SSH entry not found"};
inline constexpr base::ErrorKind kErrSSHEntryInUse{"SSH entry is the bastion of another entry"};
inline constexpr base::ErrorKind kErrSSHOrderInvalid{"invalid SSH entry order"};
inline constexpr base::ErrorKind kErrSSHStoreFailed{"SSH entry could not be stored"};
// The entry's route or proxy settings do not make a route.
inline constexpr base::ErrorKind kErrSSHProxyConfig{"SSH proxy settings refused"};
inline constexpr base::ErrorKind kErrSSHRouteConfig{"SSH route cannot be resolved"};
// The proxy password could not be saved or read.
inline constexpr base::ErrorKind kErrSSHProxySecret{"SSH proxy password store failed"};
// The credential change asked for cannot be planned (nothing to save).
inline constexpr base::ErrorKind kErrSSHSecretRefused{"SSH credential change refused"};
// The saved credentials could not be written or read.
inline constexpr base::ErrorKind kErrSSHSecretStore{"SSH credential store failed"};
inline constexpr base::ErrorKind kErrSSHBastionSecretMissing{"SSH bastion has no saved credential"};
inline constexpr base::ErrorKind kErrSSHFingerprintInvalid{"invalid SSH host key fingerprint"};
inline constexpr base::ErrorKind kErrSSHExpectedFingerprintMissing{"expected SSH host key fingerprint missing"};
// Host-key questions: the error carries sshclient::HostKeyError with what
// was observed and expected.
inline constexpr base::ErrorKind kErrSSHHostKeyUnknown{"SSH host key must be confirmed"};
inline constexpr base::ErrorKind kErrSSHHostKeyMismatch{"SSH host key does not match the trusted one"};
inline constexpr base::ErrorKind kErrSSHAuthFailed{"SSH credentials refused"};
inline constexpr base::ErrorKind kErrSSHBastionAuthFailed{"SSH bastion credentials refused"};
inline constexpr base::ErrorKind kErrSSHConnectFailed{"SSH connection failed"};
// A ninth host: kErrSSHCapacity (ssh_session_manager.h).

}  // namespace tavix::gateway
