// A point in time by which a wait or an exchange must end; none means no
// limit. Coroutine waits below the transport take it as well as the dialers.
#pragma once

#include <chrono>
#include <optional>

namespace tavix::base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The earlier of two deadlines (none counts as later than any time).
Deadline earlier(Deadline a, Deadline b);
// Deadline of now + d.
Deadline deadlineIn(std::chrono::steady_clock::duration d);

}  // namespace tavix::base
