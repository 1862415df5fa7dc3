// The checks of a backup's selection, password, manifest and payload. Each
// stops at the first fault; the error values say which reply the user sees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configarchive/records.h"
#include "model/records.h"

namespace tavix::configarchive {

// Non-empty, only known keys, none twice; the keys in canonical order.
// Otherwise ErrInvalidBackupSelection.
base::Result<std::vector<std::string>> normalizeCategories(const std::vector<std::string>& categories);

// Length rules of a backup password; an empty one fails only when required.
base::Status validatePassword(std::string_view password, bool required);

// The route as a backup of this format version carries it: version 1 knew
// no routes, so every record reads as direct; later versions are
// normalised with an empty mode read as direct.
model::RoutePolicy archiveRoute(int64_t formatVersion, const model::RoutePolicy& route);

// A saved proxy password exactly when the route is a proxy that saves one.
bool proxyPasswordMatchesRoute(const model::RoutePolicy& route, std::string_view proxyPassword);

base::Status validatePayload(const std::vector<std::string>& selection, int64_t formatVersion, const Payload& payload);

base::Status validateManifest(const Manifest& manifest);

}  // namespace tavix::configarchive
