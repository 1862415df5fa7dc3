// Moving a damaged state file out of the way so its bytes survive for the
// user (and for secrets it still names) while a good state takes its place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "store/env.h"

namespace tavix::store {

// "<path without extension>.corrupt-<YYYYMMDD-HHMMSS.nnnnnnnnn>[-<attempt>].json".
std::string corruptStateName(std::string_view primaryPath, const base::Time& now, int attempt);
// Whether name is the temporary file of a copy of the file primaryName (both
// without folder) under such a name, left behind when the copy was cut short.
bool isTemporaryCorruptCopyOf(std::string_view name, std::string_view primaryName);

// Moves the damaged primary to the first free corrupt-state name and returns
// that name. When the move fails, the bytes already read from the primary are
// written under that name instead, so the damaged content is never lost; only
// when both fail is an error returned, and the primary is then untouched.
base::Result<std::string> archiveCorruptState(Env& env, base::Logger& log, const std::string& primaryPath,
                                              std::string_view damagedBytes, const base::Time& now);

}  // namespace tavix::store
