/*
 * Sorts a page message by exact text or by prefix; a link's text is passed on as it came, without
 * validation.
 */
#include "desktop/host_message.h"

namespace tavix::desktop {

HostMessage parseHostMessage(std::string_view text) {
  if (text == kTerminalFocusOn) return {HostMessageKind::TerminalFocusOn, {}};
  if (text == kTerminalFocusOff) return {HostMessageKind::TerminalFocusOff, {}};
  if (text.starts_with(kOpenExternalPrefix))
    return {HostMessageKind::OpenExternal, std::string(text.substr(kOpenExternalPrefix.size()))};
  return {};
}

}  // namespace tavix::desktop
