#include "app/launcher_settings.h"

#include <string>

#include "base/text.h"
#include "model/urlparse.h"

namespace tavix::app {

namespace {

// An http or https base URL from the variable, without trailing "/"; the
// default when the variable is unset or blank.
base::Status baseUrlFrom(const platform::Environment& env, const char* variable, std::string& out) {
  auto value = env.get(variable);
  if (!value || base::isBlank(*value)) return {};
  std::string url(base::trimSpace(*value));
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parsed = model::ParseUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      parsed->hasUserinfo || parsed->hasQuery || parsed->hasFragment)
    return base::failMsg(std::string(variable) + " must be an http or https base URL: " + base::quote(*value));
  out = std::move(url);
  return {};
}

}  // namespace

base::Result<gateway::Settings> settingsFromEnvironment(const platform::Environment& env) {
  gateway::Settings settings;
  if (auto st = baseUrlFrom(env, kResolverUrlVariable, settings.tavixResolverBaseUrl); !st)
    return base::fail(st.error());
  if (auto st = baseUrlFrom(env, kReleaseUrlVariable, settings.releaseBaseUrl); !st) return base::fail(st.error());
  return settings;
}

}  // namespace tavix::app
