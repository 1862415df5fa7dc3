// The RFC 3339 text of a time written into the caller's buffer: a reply
// with thousands of times should not allocate for each of them.
#pragma once

#include <cstddef>

#include "base/time.h"

namespace tavix::base {

// The most writeRfc3339 writes: a signed year of up to twelve digits, the
// rest of the date and time, nine digits of fraction and "Z".
inline constexpr size_t kRfc3339MaxBytes = 48;

// The text of t.rfc3339() written at buf, which holds kRfc3339MaxBytes;
// returns the end of what was written.
char* writeRfc3339(const Time& t, char* buf);

}  // namespace tavix::base
