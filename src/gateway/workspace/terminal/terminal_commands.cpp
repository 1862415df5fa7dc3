#include "gateway/workspace/terminal/terminal_commands.h"

#include <set>

#include "base/text.h"
#include "http/api_reply.h"
#include "http/offload.h"

namespace tavix::gateway {

namespace {

std::unexpected<CommandListFailure> refuse(beast::http::status status, std::string_view code, std::string message) {
  return std::unexpected(CommandListFailure{status, std::string(code), std::move(message)});
}

base::OrderedJson commandList(const std::vector<model::TerminalCommand>& commands) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : commands) list.push_back(base::toJson(c));
  base::OrderedJson data = base::OrderedJson::object();
  data["commands"] = std::move(list);
  return data;
}

}  // namespace

std::expected<std::vector<model::TerminalCommand>, CommandListFailure> checkTerminalCommands(
    std::vector<model::TerminalCommand> commands, base::RandomSource& random) {
  if (commands.size() > kMaxTerminalCommands) {
    return refuse(beast::http::status::bad_request, "too_many_commands",
                  "at most " + std::to_string(kMaxTerminalCommands) + " terminal commands can be saved");
  }
  std::set<std::string, std::less<>> ids;
  for (auto& c : commands) {
    c.id = base::trimmed(c.id);
    c.name = base::trimmed(c.name);
    if (c.id.empty()) {
      auto token = base::randomToken(random, kTerminalCommandIdBytes);
      if (!token)
        return refuse(beast::http::status::internal_server_error, "command_id_failed", token.error().message());
      c.id = "cmd-" + *token;
    }
    if (!ids.insert(c.id).second) {
      return refuse(beast::http::status::bad_request, "duplicate_command_id", "terminal command IDs must be unique");
    }
    if (c.name.empty() || base::runeCount(c.name) > kMaxTerminalCommandName) {
      return refuse(beast::http::status::bad_request, "invalid_command_name",
                    "terminal command name must contain 1 to 64 characters");
    }
    if (base::isBlank(c.command) || base::runeCount(c.command) > kMaxTerminalCommandText) {
      return refuse(beast::http::status::bad_request, "invalid_command",
                    "terminal command must contain 1 to 4096 characters");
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
    co_await http::writeError(ex, checked.error().status, checked.error().code, checked.error().message);
    co_return;
  }
  auto saved = co_await http::offload(blocking, [&] { return store.setTerminalCommands(*checked); });
  if (!saved) {
    co_await http::writeError(ex, beast::http::status::internal_server_error, "store_failed", saved.error().message());
    co_return;
  }
  co_await http::writeOK(ex, commandList(store.snapshot().terminalCommands));
}

}  // namespace tavix::gateway
