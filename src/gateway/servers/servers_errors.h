// The ways the servers area's operations fail, each a fixed error kind. The
// text a caller shows is the error's own; the kind says which failure it is,
// and the API answers each kind with its own status and code
// (servers_answers.cpp).
#pragma once

#include "base/error.h"

namespace tavix::gateway {

// What the user typed does not make a server record.
inline constexpr base::ErrorKind kErrInvalidServer{"the server's settings are invalid"};
// The address or Tavix ID of a connection test is missing or malformed.
inline constexpr base::ErrorKind kErrInvalidAddress{"the server's address is invalid"};
// A sign-in, a connection test or an edit that starts saving a password
// has none to use.
inline constexpr base::ErrorKind kErrPasswordRequired{"this server needs a password"};
// The route (or its proxy password) cannot be planned or resolved.
inline constexpr base::ErrorKind kErrProxyConfigFailed{"the server's route cannot be used"};
// The server was deleted while an edit of it was on its way.
inline constexpr base::ErrorKind kErrServerGone{"the server no longer exists"};
// The remote instance turned the typed password down.
inline constexpr base::ErrorKind kErrLoginRejected{"the remote instance rejected the password"};
// A Tavix ID could not be looked up.
inline constexpr base::ErrorKind kErrResolveFailed{"the Tavix ID could not be resolved"};
// The TLS identity was not accepted before a save; a certificate question
// travels as the payload.
inline constexpr base::ErrorKind kErrCertificateFailed{"the server's TLS identity could not be verified"};
// The instance was not reached (or its certificate is in question).
inline constexpr base::ErrorKind kErrProbeFailed{"the remote instance could not be reached"};
// Signing in failed for a reason other than the password.
inline constexpr base::ErrorKind kErrLoginFailed{"signing in to the remote instance failed"};
// The management URL of a verified record cannot be formed.
inline constexpr base::ErrorKind kErrInvalidManagementURL{"the management URL is invalid"};
// The state file, the proxy secrets or the credential vault failed.
inline constexpr base::ErrorKind kErrStoreFailed{"the launcher state could not be saved"};
inline constexpr base::ErrorKind kErrProxySecretFailed{"the saved proxy password could not be read or written"};
inline constexpr base::ErrorKind kErrCredentialFailed{"the saved password could not be read or written"};

}  // namespace tavix::gateway
