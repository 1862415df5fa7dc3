// The launcher server's settings that the process environment may change.
#pragma once

#include "base/error.h"
#include "gateway/fixed_settings.h"
#include "platform/environment.h"

namespace tavix::app {

// "TAVIX_ID_RESOLVER_URL": base URL of the Tavix ID directory service
// (http or https, no user information); unset or blank keeps the default.
inline constexpr const char* kResolverUrlVariable = "TAVIX_ID_RESOLVER_URL";

base::Result<gateway::Settings> settingsFromEnvironment(const platform::Environment& env);

}  // namespace tavix::app
