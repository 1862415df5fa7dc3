// The text messages the launcher's page sends to the desktop host.
#pragma once

#include <string>
#include <string_view>

namespace tavix::desktop {

inline constexpr std::string_view kTerminalFocusOn = "tavix:terminal-focus:1";
inline constexpr std::string_view kTerminalFocusOff = "tavix:terminal-focus:0";
inline constexpr std::string_view kOpenExternalPrefix = "tavix:open-external:";

enum class HostMessageKind { TerminalFocusOn, TerminalFocusOff, OpenExternal, Ignored };

struct HostMessage {
  HostMessageKind kind = HostMessageKind::Ignored;
  // For OpenExternal: the text after the prefix, possibly empty.
  std::string url;
};

// Focus messages are compared whole; anything unknown is ignored.
HostMessage parseHostMessage(std::string_view text);

}  // namespace tavix::desktop
