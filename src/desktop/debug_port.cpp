/*
 * Turns an optional text into a port number, telling a blank value from a malformed one.
 */
#include "desktop/debug_port.h"

#include "base/text.h"

namespace tavix::desktop {

DebugPort parseDebugPort(std::optional<std::string_view> value) {
  if (!value) return {};
  const std::string_view text = base::trimSpace(*value);
  if (text.empty()) return {};
  // Five digits reach 99999 at most, so the sum below cannot overflow; "00080" still gives 80.
  if (text.size() > 5) return {DebugPortState::Invalid, 0};
  unsigned port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return {DebugPortState::Invalid, 0};
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return {DebugPortState::Invalid, 0};
  return {DebugPortState::Valid, static_cast<std::uint16_t>(port)};
}

}  // namespace tavix::desktop
