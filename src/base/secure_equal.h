// The comparison of secrets a peer presents (session cookies, tickets,
// tokens): its time does not depend on where the texts differ.
#pragma once

#include <string_view>

namespace tavix::base {

// Constant-time equality; false when either is empty or the lengths differ.
bool secureEqual(std::string_view a, std::string_view b);

}  // namespace tavix::base
