// What the areas that serve the page's sockets ask of the PIN lock: which
// of a request's session cookies unlocks the launcher now. The lock is made
// before the areas, so each gets it when it is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavix::gateway {

class UnlockCheck {
 public:
  virtual ~UnlockCheck() = default;
  // The value among the cookies that unlocks, if any; asking is no user
  // activity.
  virtual std::optional<std::string> unlockingCookie(const std::vector<std::string>& cookies) = 0;
};

}  // namespace tavix::gateway
