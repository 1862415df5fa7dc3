// Small helpers shared by everything that talks to a stored server: the
// remote client of a record, the management URL the user opens, and the
// runtime form of a Tavix ID record (its id resolved to an address).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "linkclient/client.h"
#include "model/records.h"
#include "route/dialer.h"

namespace tavix::gateway {

inline constexpr std::string_view kTavixIDUnresolved = "Tavix ID must be resolved before connecting";

// The remote API client of a record over the route's dialer (direct when
// empty). A Tavix ID record must have been resolved first (runtimeServer).
base::Result<std::shared_ptr<linkclient::Client>> clientForServer(route::Dialer dialer, const model::Server& record,
                                                                  linkclient::Client::Options options = {});

// The base URL, the admin entry path and the entry query as one URL.
base::Result<std::string> managementURLForServer(const model::Server& record);

// The runtime form of a Tavix ID record once its id has been resolved to
// `origin`: no address, no entry query and no TLS identity of its own.
model::Server resolvedTavixRecord(model::Server record, std::string origin, std::string adminEntry);

}  // namespace tavix::gateway
