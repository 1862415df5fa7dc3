// The launcher server's settings that the process environment may change.
#pragma once

#include "base/error.h"
#include "gateway/fixed_settings.h"
#include "platform/environment.h"

namespace tavix::app {

// "TAVIX_ID_RESOLVER_URL": base URL of the Tavix ID directory service
// (http or https, no user information); unset or blank keeps the default.
inline constexpr const char* kResolverUrlVariable = "TAVIX_ID_RESOLVER_URL";
// "TAVIX_RELEASE_URL": base URL of the release site, whose
// "/releases/latest.json" names the newest Tavix release; the same rules.
inline constexpr const char* kReleaseUrlVariable = "TAVIX_RELEASE_URL";

base::Result<gateway::Settings> settingsFromEnvironment(const platform::Environment& env);

}  // namespace tavix::app
