// The errors of the SSH client that callers test for: the two host-key
// refusals and the host-key error that carries what was observed, so the
// user can confirm the fingerprint and pin it on the right entry.
#pragma once

#include <string>

#include "base/error.h"

namespace tavix::sshclient {

inline constexpr base::ErrorKind kErrHostKeyNotTrusted{"SSH host key is not trusted"};
inline constexpr base::ErrorKind kErrHostKeyFingerprintChanged{"SSH host key fingerprint changed"};

// The server refused every credential offered: the user must fix what was
// typed or saved. A bastion's refusal carries the second kind as well, so
// the page asks about the bastion entry, not the target.
inline constexpr base::ErrorKind kErrAuthenticationFailed{"SSH authentication failed"};
inline constexpr base::ErrorKind kErrBastionAuthenticationFailed{"SSH bastion authentication failed"};

inline constexpr std::string_view kRoleTarget = "target";
inline constexpr std::string_view kRoleBastion = "bastion";

// Carried as the payload of the error; the error itself carries the cause.
struct HostKeyError final : base::ErrorPayload {
  std::string fingerprint;  // observed
  std::string expected;     // the entry's stored fingerprint, as stored
  std::string role;         // kRoleTarget or kRoleBastion
  std::string entryId;      // the entry whose key it is
  const base::ErrorKind* cause = &kErrHostKeyNotTrusted;

  // The text shown to the user.
  std::string text() const;
  base::Error toError() const;
};

// The host-key error inside err, or null.
const HostKeyError* asHostKeyError(const base::Error& err);

}  // namespace tavix::sshclient
