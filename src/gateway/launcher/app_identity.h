// What the launcher says about itself to the page: its name, its version
// and how many workspace tabs it keeps open at once.
#pragma once

#include <string_view>

namespace tavix::gateway {

inline constexpr std::string_view kDisplayName = "Tavix 管理器";
inline constexpr std::string_view kVersion = "0.1.31";
inline constexpr int kActiveSessionLimit = 8;

}  // namespace tavix::gateway
