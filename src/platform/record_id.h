// Ids that may become file names: those of servers and SSH entries, 32
// lower-case hexadecimal characters. Secret files are named only from ids that
// pass this test, so no outside text ever reaches a path.
#pragma once

#include <string_view>

namespace tavix::platform {

inline constexpr size_t kRecordIdChars = 32;

constexpr bool isRecordId(std::string_view id) {
  if (id.size() != kRecordIdChars) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tavix::platform
