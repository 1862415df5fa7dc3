/*
 * Keeps a mutex-guarded table of hooks, which a stop takes out and runs, and a flag that makes
 * later registrations fail.
 */
#include "base/outgoing_stop.h"

#include <boost/asio/execution_context.hpp>

namespace tavix::base {

std::optional<uint64_t> OutgoingStop::add(std::function<void()> onStop) {
  std::lock_guard lock(mu_);
  if (refusing_) return std::nullopt;
  // Ids count up and are not reused, so a late remove cannot hit another caller's hook.
  const uint64_t hookId = ++nextId_;
  hooks_.emplace(hookId, std::move(onStop));
  return hookId;
}

void OutgoingStop::remove(uint64_t hookId) {
  std::lock_guard lock(mu_);
  hooks_.erase(hookId);
}

void OutgoingStop::stop(bool refuseNew) {
  std::map<uint64_t, std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    if (refuseNew) refusing_ = true;
    // The swap empties the table under the lock: no second stop can run these hooks again, and a
    // remove during the run finds nothing to erase.
    due.swap(hooks_);
  }
  // Outside the lock: a hook may end work that removes its own hook.
  for (auto& entry : due) entry.second();
}

void stopOutgoing(boost::asio::execution_context& context, bool refuseNew) {
  boost::asio::use_service<OutgoingStop>(context).stop(refuseNew);
}

}  // namespace tavix::base
