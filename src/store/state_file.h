// The state file's form: decoding with migrations from older versions, and
// encoding in the current one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "model/records.h"
#include "store/env.h"

namespace tavix::store {

inline constexpr std::string_view kStateFileName = "launcher-state.json";
inline constexpr std::string_view kBackupSuffix = ".bak";

// Parses, migrates to the current version, normalises and checks the whole
// state. A file from a newer version fails with an error carrying
// ErrNewerState; anything else that fails counts as a damaged file.
base::Result<model::State> decodeState(std::string_view bytes, base::Logger& log);

// Reads and decodes a file; a read error comes back unchanged (a missing
// file carries ErrFileNotFound).
base::Result<model::State> readStateFile(Env& env, const std::string& path, base::Logger& log);

// The file form: two-space indentation, keys in field order. The caller
// sets the version.
base::Result<std::string> encodeState(const model::State& state);

}  // namespace tavix::store
