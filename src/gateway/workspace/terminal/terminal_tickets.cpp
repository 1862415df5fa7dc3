/*
 * Keeps single-use tickets in memory, each tied to a server and a cookie value and spent by the
 * first lookup that finds it.
 */
#include "gateway/workspace/terminal/terminal_tickets.h"

#include "base/secure_equal.h"

namespace tavix::gateway {

TerminalTicketManager::TerminalTicketManager(std::shared_ptr<const base::Clock> clock,
                                             std::shared_ptr<base::RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

base::Result<std::string> TerminalTicketManager::issue(std::string_view cookie, std::string_view serverId) {
  auto ticket = base::randomToken(*random_, kTerminalTicketBytes);
  if (!ticket) return base::fail(ticket.error());
  const base::Time now = clock_->now();
  std::lock_guard lock(mu_);
  // Expired tickets are swept on each issue, so those that are never used do not pile up.
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expiresAt < now; });
  tickets_[*ticket] = Ticket{std::string(serverId), std::string(cookie), now.add(kTerminalTicketLifetime)};
  return ticket;
}

std::optional<std::string> TerminalTicketManager::consume(std::string_view ticket, std::string_view cookie) {
  const base::Time now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Ticket found = std::move(it->second);
  // Erased before the checks below, so a late try or a wrong cookie spends the ticket too.
  tickets_.erase(it);
  // A ticket is still good at the exact moment it expires, which matches the sweep in issue.
  if (now > found.expiresAt) return std::nullopt;
  if (!base::secureEqual(found.cookie, cookie)) return std::nullopt;
  return std::move(found.serverId);
}

size_t TerminalTicketManager::size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace tavix::gateway
