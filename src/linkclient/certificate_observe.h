// Looks at the certificate an https instance presents, without trusting it,
// so the user can decide whether to pin it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "linkclient/endpoint.h"
#include "linkclient/tls_check.h"
#include "route/dialer.h"

namespace tavix::linkclient {

// Connects through `dialer` (absent: direct with an 8-second connect
// time-out), runs an unverified TLS 1.2+ handshake and reports the leaf.
// Certificates outside their validity are refused with a CertificateError.
boost::asio::awaitable<base::Result<CertificateInfo>> ObserveCertificate(route::Deadline deadline, Endpoint endpoint,
                                                                         route::Dialer dialer = {}, TlsEnv env = {});

}  // namespace tavix::linkclient
