// "TAVIX_WEBVIEW_DEBUG_PORT": a port for the web view's remote inspector,
// which then listens on loopback only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavix::desktop {

inline constexpr const char* kDebugPortVariable = "TAVIX_WEBVIEW_DEBUG_PORT";

enum class DebugPortState { Unset, Valid, Invalid };

struct DebugPort {
  DebugPortState state = DebugPortState::Unset;
  std::uint16_t port = 0;
};

// Blank is unset; anything but a decimal integer 1-65535 is invalid (the
// caller warns and offers no inspector).
DebugPort parseDebugPort(std::optional<std::string_view> value);

}  // namespace tavix::desktop
