// The nesting limit of JSON read from outside (remote answers, request
// bodies, backups, files). The parser builds every level it reads, so a few
// megabytes of "[" would cost gigabytes: parseJson refuses deeper input,
// and decoders that call the library's parser themselves check first.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tavix::base {

inline constexpr size_t kJsonMaxDepth = 256;

// Fails when `text` nests arrays and objects deeper than `maxDepth`; checked
// without building any value, so its memory stays within the text's size.
// Malformed text that is not too deep passes (the real parse reports it).
// With allowTrailing, only the first value counts.
Status checkJsonDepth(std::string_view text, bool allowTrailing = false, size_t maxDepth = kJsonMaxDepth);

}  // namespace tavix::base
