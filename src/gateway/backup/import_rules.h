// What an import asks of a backup beyond the archive's own rules: saved
// flags backed by saved secrets, and bastions that can really be used.
#pragma once

#include <string_view>

#include "base/error.h"
#include "configarchive/records.h"
#include "model/records.h"

namespace tavix::gateway::backup {

// Every failure is ErrInvalidBackup.
base::Status validateImportedPayload(int64_t formatVersion, const configarchive::Payload& payload);

// After normalising: a proxy route that saves its password has one, any
// other route has none.
bool validImportedProxyPassword(std::string_view proxyPassword, const model::RoutePolicy& route);

}  // namespace tavix::gateway::backup
