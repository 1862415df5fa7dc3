// The saved terminal commands: the checks of a list and the endpoint that
// keeps it in the state file.
#include <gtest/gtest.h>

#include "gateway/workspace/terminal/terminal_commands.h"
#include "gateway/workspace/terminal/terminal_harness.h"

namespace tavix::gateway {
namespace {

// Checks lists of saved terminal commands twice: directly, by handing in-memory lists to
// checkTerminalCommands, and through GET and PUT on a launcher started by TerminalHarness. The two
// helpers build the input lists, and the direct tests look at either the refusal or the normalized
// list that comes back. In the endpoint test the order matters: the first PUT stores a list, and
// the refused requests after it must leave that list as it was.
model::TerminalCommand command(std::string id, std::string name, std::string text) {
  model::TerminalCommand c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.command = std::move(text);
  return c;
}

// Counts pieces, not bytes: repeat("终", 64) is 64 characters but 192 bytes in UTF-8.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TerminalCommands, ListsAreCheckedAsAWhole) {
  struct Case {
    std::string name;
    std::vector<model::TerminalCommand> list;
    const base::ErrorKind* refusal;  // null: accepted
  };
  std::vector<model::TerminalCommand> full, over;
  // Items 0 to 199 go to full and item 200 to over. Once full is put in front, over holds 201
  // entries with distinct ids, so only the count can be refused.
  for (int i = 0; i < 201; ++i) (i < 200 ? full : over).push_back(command("id" + std::to_string(i), "n", "ls"));
  over.insert(over.begin(), full.begin(), full.end());
  // The limits are tested from both sides. The accepted rows with multibyte text, 192 bytes of
  // name and 8192 bytes of command, would fail if the limits counted bytes.
  const std::vector<Case> cases = {
      {"200 commands", full, nullptr},
      {"201 commands", over, &kErrTooManyCommands},
      {"ids equal once trimmed", {command("a", "n", "ls"), command(" a ", "m", "pwd")}, &kErrDuplicateCommandId},
      {"64 Chinese characters", {command("a", repeat("终", 64), "ls")}, nullptr},
      {"65 Chinese characters", {command("a", repeat("终", 65), "ls")}, &kErrInvalidCommandName},
      {"blank name", {command("a", "   ", "ls")}, &kErrInvalidCommandName},
      {"blank command", {command("a", "n", " \t ")}, &kErrInvalidCommand},
      {"4096 characters", {command("a", "n", repeat("é", 4096))}, nullptr},
      {"4097 characters", {command("a", "n", repeat("x", 4097))}, &kErrInvalidCommand},
  };
  base::SystemRandom random;
  for (const auto& c : cases) {
    auto checked = checkTerminalCommands(c.list, random);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted list.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      // Must be an ASSERT, because the next line reads the error, which an accepted list does not
      // have.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_TRUE(checked.error().is(*c.refusal)) << c.name << ": " << checked.error().message();
    }
  }
  auto over200 = checkTerminalCommands(over, random);
  ASSERT_FALSE(over200);
  EXPECT_EQ(over200.error().message(), "at most 200 terminal commands can be saved");
}

TEST(TerminalCommands, BlankIdsAreDrawnAndTextsKeepTheirBlanks) {
  base::SystemRandom random;
  auto checked = checkTerminalCommands({command("  ", " 列出 ", "  ls -la  "), command(" keep ", "b", "pwd")}, random);
  ASSERT_TRUE(checked);
  const auto& drawn = (*checked)[0];
  EXPECT_EQ(drawn.id.size(), 16u);
  EXPECT_TRUE(base::startsWith(drawn.id, "cmd-")) << drawn.id;
  // The search starts at index 4, just past "cmd-", so npos means the remaining 12 of the 16
  // characters all come from this set.
  EXPECT_EQ(drawn.id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(drawn.name, "列出");
  EXPECT_EQ(drawn.command, "  ls -la  ");
  EXPECT_EQ((*checked)[1].id, "keep");
}

TEST(TerminalCommands, TheEndpointSavesAndAnswersTheList) {
  testing::TerminalHarness t;
  auto empty = t.request("GET", "/api/terminal/commands");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(nlohmann::json::parse(empty.msg.body())["data"]["commands"], nlohmann::json::array());

  auto saved = t.request("PUT", "/api/terminal/commands",
                         R"({"commands":[{"id":"c1","name":" 磁盘 ","cmd":" df -h ","direct":true}]})");
  EXPECT_EQ(saved.status, 200) << saved.msg.body();
  const auto list = nlohmann::json::parse(R"([{"id":"c1","name":"磁盘","cmd":" df -h ","direct":true}])");
  // Asks the endpoint again on each call, so the comparisons see what is stored and not what a PUT
  // answered.
  const auto listed = [&] {
    return nlohmann::json::parse(t.request("GET", "/api/terminal/commands").msg.body())["data"]["commands"];
  };
  EXPECT_EQ(nlohmann::json::parse(saved.msg.body())["data"]["commands"], list);
  EXPECT_EQ(listed(), list);
  EXPECT_EQ(t.h.f.store().snapshot().terminalCommands.size(), 1u);

  auto refused = t.request("PUT", "/api/terminal/commands", R"({"commands":[{"id":"c2","name":"x","cmd":" "}]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.msg.body().find("invalid_command"), std::string::npos);
  // The empty list would be valid by itself; the unknown field alone gets the request refused. Had
  // it been applied, the list read back below would be empty.
  auto unknown = t.request("PUT", "/api/terminal/commands", R"({"commands":[],"extra":1})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.msg.body().find("bad_json"), std::string::npos);
  EXPECT_EQ(listed(), list);
  // The last argument leaves the cookie out.
  EXPECT_EQ(t.request("GET", "/api/terminal/commands", "", false).status, 401);
}

}  // namespace
}  // namespace tavix::gateway
