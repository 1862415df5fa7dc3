// How the SSH API answers its area's failures; for the SSH handlers only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/exchange.h"

namespace tavix::gateway {

// The failure's status and code come from the kind it carries; a host-key
// question carries what was observed and expected (and which hop asked) in
// the detail, and any other failed connection an empty fingerprint there.
boost::asio::awaitable<void> writeSSHFailure(http::Exchange& ex, const base::Error& err);

}  // namespace tavix::gateway
