// Terminal tickets: single use, 60 seconds, bound to the cookie they were
// issued under.
#include <gtest/gtest.h>

#include "gateway/launcher_fixture.h"
#include "gateway/workspace/terminal/terminal_tickets.h"

namespace tavix::gateway {
namespace {

// A source whose every draw fails, so that issue() has to pass the failure on instead of returning
// a ticket.
class NoTicketRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t) override { return base::failMsg("entropy exhausted"); }
};

TEST(TerminalTickets, AreSingleUseTimedAndBoundToTheirCookie) {
  struct Case {
    std::string name;
    std::chrono::seconds after;
    std::string presentedCookie;
    bool accepted;
  };
  // The time limit is inclusive: a ticket is still good at exactly 60 seconds and refused at 61.
  // "cookie-aa" begins with the right cookie, so a comparison of prefixes alone would let it
  // through.
  const std::vector<Case> cases = {
      {"at once", std::chrono::seconds(0), "cookie-a", true},
      {"59 seconds on", std::chrono::seconds(59), "cookie-a", true},
      {"60 seconds on", std::chrono::seconds(60), "cookie-a", true},
      {"61 seconds on", std::chrono::seconds(61), "cookie-a", false},
      {"another cookie", std::chrono::seconds(0), "cookie-b", false},
      {"a longer cookie", std::chrono::seconds(0), "cookie-aa", false},
      {"no cookie", std::chrono::seconds(0), "", false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<testing::ManualClock>();
    // Each case gets its own clock and manager, so the count of zero at the end speaks of this
    // case's ticket alone.
    TerminalTicketManager tickets(clock, std::make_shared<base::SystemRandom>());
    auto ticket = tickets.issue("cookie-a", "srv-1");
    ASSERT_TRUE(ticket) << c.name;
    EXPECT_EQ(ticket->size(), 32u);
    clock->advance(c.after);
    auto server = tickets.consume(*ticket, c.presentedCookie);
    EXPECT_EQ(server.has_value(), c.accepted) << c.name;
    if (server) {
      EXPECT_EQ(*server, "srv-1");
    }
    // Used up either way, even by a refused attempt.
    EXPECT_FALSE(tickets.consume(*ticket, "cookie-a")) << c.name;
    // A refused ticket is removed at once, not left to expire.
    EXPECT_EQ(tickets.size(), 0u) << c.name;
  }
}

TEST(TerminalTickets, IssuingDropsTheExpiredTicketsOfEveryServer) {
  auto clock = std::make_shared<testing::ManualClock>();
  TerminalTicketManager tickets(clock, std::make_shared<base::SystemRandom>());
  auto old1 = tickets.issue("c", "srv-1");
  auto old2 = tickets.issue("c", "srv-2");
  clock->advance(std::chrono::seconds(30));
  auto young = tickets.issue("c", "srv-1");
  // The first two tickets are now 61 seconds old and past the limit; the third is 31 seconds old
  // and still good.
  clock->advance(std::chrono::seconds(31));
  ASSERT_TRUE(old1 && old2 && young);
  // Time passing removes nothing by itself: expired tickets still count until the next issue().
  EXPECT_EQ(tickets.size(), 3u);
  auto fresh = tickets.issue("c", "srv-3");
  ASSERT_TRUE(fresh);
  // Two of the three are dropped and the new one added, though it is for a server that had no
  // ticket before.
  EXPECT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets.consume(*young, "c"), "srv-1");
  EXPECT_NE(*fresh, *young);
}

TEST(TerminalTickets, ARandomSourceFailureIsReturned) {
  TerminalTicketManager tickets(std::make_shared<testing::ManualClock>(), std::make_shared<NoTicketRandom>());
  auto ticket = tickets.issue("c", "srv-1");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().message(), "entropy exhausted");
}

}  // namespace
}  // namespace tavix::gateway
