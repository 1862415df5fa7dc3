// What tells one launcher instance from another: its listen address and its
// optional suffix. A suffixed instance keeps every folder and runtime name of
// its own ("TavixRemoteLogin-<suffix>"), so two instances never share a state
// file, a log or a web view profile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/environment.h"

namespace tavix::app {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:19788";
inline constexpr const char* kListenAddressVariable = "TAVIX_MANAGER_ADDR";
inline constexpr const char* kInstanceSuffixVariable = "TAVIX_MANAGER_INSTANCE_SUFFIX";

struct InstanceSettings {
  std::string listenAddress{kDefaultListenAddress};
  std::string suffix;
  // "TavixRemoteLogin" or "TavixRemoteLogin-<suffix>".
  std::string folderName;
};

base::Result<InstanceSettings> configureInstanceIsolation(const platform::Environment& env);

}  // namespace tavix::app
