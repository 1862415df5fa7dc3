#include "app/launcher_settings.h"

#include <string>

#include "base/text.h"
#include "model/urlparse.h"

namespace tavix::app {

base::Result<gateway::Settings> settingsFromEnvironment(const platform::Environment& env) {
  gateway::Settings settings;
  if (auto value = env.get(kResolverUrlVariable); value && !base::isBlank(*value)) {
    std::string url(base::trimSpace(*value));
    while (!url.empty() && url.back() == '/') url.pop_back();
    auto parsed = model::ParseUrl(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
        parsed->hasUserinfo || parsed->hasQuery || parsed->hasFragment)
      return base::failMsg(std::string(kResolverUrlVariable) + " must be an http or https base URL: " +
                           base::quote(*value));
    settings.tavixResolverBaseUrl = std::move(url);
  }
  return settings;
}

}  // namespace tavix::app
