// Single-use tickets that let the page open one terminal websocket. The page
// asks for a ticket over an ordinary API call (which carries the launcher's
// cookie and passes the lock check), then names it in the websocket's URL;
// the ticket is bound to the cookie it was issued under, so a ticket that
// leaks through a URL is worthless to anyone without that cookie.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kTerminalTicketLifetime{60};
inline constexpr size_t kTerminalTicketBytes = 24;

class TerminalTicketManager {
 public:
  TerminalTicketManager(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random);

  // A new ticket for the server, bound to the cookie value. Expired tickets
  // of every server are dropped on the way.
  base::Result<std::string> issue(std::string_view cookie, std::string_view serverId);
  // The ticket's server when it is known, not expired and bound to the same
  // cookie. A known ticket is used up even when the other checks fail.
  std::optional<std::string> consume(std::string_view ticket, std::string_view cookie);
  size_t size() const;

 private:
  struct Ticket {
    std::string serverId;
    std::string cookie;
    base::Time expiresAt;
  };

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::RandomSource> random_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

}  // namespace tavix::gateway
