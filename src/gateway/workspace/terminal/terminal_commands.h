// The launcher's own saved terminal commands: one list, shared by every
// terminal (remote and SSH), kept in the state file and replaced whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "http/exchange.h"
#include "model/records.h"
#include "store/store.h"

namespace tavix::gateway {

inline constexpr size_t kMaxTerminalCommands = 200;
inline constexpr size_t kMaxTerminalCommandName = 64;    // code points
inline constexpr size_t kMaxTerminalCommandText = 4096;  // code points
inline constexpr size_t kTerminalCommandIdBytes = 9;

struct TerminalCommandsInput {
  std::vector<model::TerminalCommand> commands;
};

// Why a list is refused; the error's text says it to the user.
inline constexpr base::ErrorKind kErrTooManyCommands{"too many terminal commands"};
inline constexpr base::ErrorKind kErrDuplicateCommandId{"duplicate terminal command id"};
inline constexpr base::ErrorKind kErrInvalidCommandName{"invalid terminal command name"};
inline constexpr base::ErrorKind kErrInvalidCommand{"invalid terminal command"};
// No id could be drawn for a command without one.
inline constexpr base::ErrorKind kErrCommandIdFailed{"terminal command id could not be drawn"};

// The list as it is saved: ids and names trimmed, blank ids drawn afresh
// ("cmd-" and 12 URL-safe characters); the first fault refuses the whole
// list.
base::Result<std::vector<model::TerminalCommand>> checkTerminalCommands(std::vector<model::TerminalCommand> commands,
                                                                        base::RandomSource& random);

// GET and PUT /api/terminal/commands (the lock check has passed); the
// store's writes run on `blocking`.
asio::awaitable<void> serveTerminalCommands(http::Exchange& ex, store::Store& store, base::RandomSource& random,
                                            asio::thread_pool& blocking);

}  // namespace tavix::gateway

namespace tavix::base {
template <>
struct JsonSchema<gateway::TerminalCommandsInput> {
  using R = gateway::TerminalCommandsInput;
  static constexpr auto fields = std::make_tuple(field("commands", &R::commands));
};
}  // namespace tavix::base
