// Durable replacement of a whole file: a crash at any moment leaves either
// the old content or the new one under the target name, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/env.h"

namespace tavix::store {

// Writes the bytes to a fresh temporary file beside the target (a unique name
// ending in ".tmp", mode 0600, never through a link), flushes it, renames it
// over the target and flushes the folder. A failed folder flush is ignored:
// the rename has happened and the content is already on the disk.
base::Status writeFileSynced(Env& env, const std::string& target, std::string_view bytes);

// Whether a name is one of the temporary files writeFileSynced makes for the
// target (left behind only by a crash).
bool isTempFileOf(std::string_view name, std::string_view targetName);

}  // namespace tavix::store
