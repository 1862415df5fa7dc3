/*
 * Combines and creates time limits on the steady clock, which wall-clock changes do not move.
 */
#include "base/deadline.h"

#include <algorithm>

namespace tavix::base {

Deadline earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Deadline deadlineIn(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

}  // namespace tavix::base
