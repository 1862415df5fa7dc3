/*
 * Serves the saved terminal commands: a GET answers with the stored list, and any other method
 * replaces it with the list in the body. A replacement is decoded, then checked and normalised as
 * a whole, then written on the blocking pool, and each step can end the request with its own
 * error. The store is written only after the whole list has passed, so a refused list leaves the
 * saved one as it was.
 */
#include "gateway/workspace/terminal/terminal_commands.h"

#include <set>

#include "base/text.h"
#include "http/api_reply.h"
#include "http/offload.h"

namespace tavix::gateway {

namespace {

// A failed id draw is the one entry answered with 500, since the list itself was not at fault.
constexpr http::FailureAnswer kCommandListAnswers[] = {
    {&kErrTooManyCommands, beast::http::status::bad_request, "too_many_commands"},
    {&kErrDuplicateCommandId, beast::http::status::bad_request, "duplicate_command_id"},
    {&kErrInvalidCommandName, beast::http::status::bad_request, "invalid_command_name"},
    {&kErrInvalidCommand, beast::http::status::bad_request, "invalid_command"},
    {&kErrCommandIdFailed, beast::http::status::internal_server_error, "command_id_failed"},
};
// Every refusal of a list carries one of the kinds above.
constexpr http::FailureAnswer kCommandListOtherwise{nullptr, beast::http::status::bad_request, "invalid_command"};

// Reads and replacements answer in this same shape; with no commands it holds an empty array, not
// null.
base::OrderedJson commandList(const std::vector<model::TerminalCommand>& commands) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : commands) list.push_back(base::toJson(c));
  base::OrderedJson data = base::OrderedJson::object();
  data["commands"] = std::move(list);
  return data;
}

}  // namespace

base::Result<std::vector<model::TerminalCommand>> checkTerminalCommands(std::vector<model::TerminalCommand> commands,
                                                                        base::RandomSource& random) {
  if (commands.size() > kMaxTerminalCommands) {
    return base::failAs(kErrTooManyCommands,
                        "at most " + std::to_string(kMaxTerminalCommands) + " terminal commands can be saved");
  }
  // Holds the trimmed ids, so "a" and " a " in one list count as duplicates. Drawn ids go in too.
  std::set<std::string, std::less<>> ids;
  for (auto& c : commands) {
    c.id = base::trimmed(c.id);
    c.name = base::trimmed(c.name);
    if (c.id.empty()) {
      auto token = base::randomToken(random, kTerminalCommandIdBytes);
      if (!token) return base::failAs(kErrCommandIdFailed, token.error().message());
      c.id = "cmd-" + *token;
    }
    if (!ids.insert(c.id).second) {
      return base::failAs(kErrDuplicateCommandId, "terminal command IDs must be unique");
    }
    // The name was trimmed above, so one made only of spaces is empty here.
    if (c.name.empty() || base::runeCount(c.name) > kMaxTerminalCommandName) {
      return base::failAs(kErrInvalidCommandName, "terminal command name must contain 1 to 64 characters");
    }
    // The command text is tested for blankness but kept as sent, outer spaces included.
    if (base::isBlank(c.command) || base::runeCount(c.command) > kMaxTerminalCommandText) {
      return base::failAs(kErrInvalidCommand, "terminal command must contain 1 to 4096 characters");
    }
  }
  return commands;
}

asio::awaitable<void> serveTerminalCommands(http::Exchange& ex, store::Store& store, base::RandomSource& random,
                                            asio::thread_pool& blocking) {
  if (ex.header().method() == beast::http::verb::get) {
    co_await http::writeOK(ex, commandList(store.snapshot().terminalCommands));
    co_return;
  }
  auto input = co_await http::decodeBody<TerminalCommandsInput>(ex);
  if (!input) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  auto checked = checkTerminalCommands(std::move(input->commands), random);
  if (!checked) {
    const http::ApiFailure f = http::answerFor(checked.error(), kCommandListAnswers, kCommandListOtherwise);
    co_await http::writeError(ex, f.status, f.code, f.message);
    co_return;
  }
  // The lambda borrows `checked` and `store`; both stay valid because this coroutine is suspended
  // until the write is done.
  auto saved = co_await http::offload(blocking, [&] { return store.setTerminalCommands(*checked); });
  if (!saved) {
    co_await http::writeError(ex, beast::http::status::internal_server_error, "store_failed", saved.error().message());
    co_return;
  }
  // Read back from the store, so the page also learns the ids drawn for its new commands.
  co_await http::writeOK(ex, commandList(store.snapshot().terminalCommands));
}

}  // namespace tavix::gateway
