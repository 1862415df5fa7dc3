/*
 * Builds the terminal parts over shared dependencies and forwards the close calls to them.
 */
#include "gateway/workspace/terminal/terminal_service.h"

namespace tavix::gateway {

// `connections` and `lock` must be set, as both are dereferenced here; `access_` refers to this
// object's own members.
TerminalService::TerminalService(Parts parts)
    : parts_(std::move(parts)),
      tickets_(parts_.clock, parts_.random),
      passThrough_(*parts_.connections, parts_.appOrigin),
      access_{*parts_.connections, tickets_, sessions_, *parts_.lock} {}

size_t TerminalService::closeServerTerminals(const std::string& serverId) { return sessions_.closeServer(serverId); }

void TerminalService::closeAllTerminals() { sessions_.closeAll(); }

void TerminalService::closeAllPassThrough() { passThrough_.closeAll(); }

}  // namespace tavix::gateway
