#include "app/launcher_settings.h"

#include <string>

#include "base/text.h"
#include "model/urlparse.h"

namespace tavix::app {

namespace {

// The value as an error may show it: without user information, which may
// hold a password. Everything after the scheme up to the last "@" goes,
// since a password may itself hold "/", "?", "#" or "://".
std::string withoutUserInfo(std::string_view value) {
  size_t start = value.find("://");
  constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const bool scheme = start != std::string_view::npos && start > 0 &&
                      value.substr(0, start).find_first_not_of(kSchemeChars) == std::string_view::npos;
  start = scheme ? start + 3 : 0;
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  return std::string(value.substr(0, start)) + std::string(value.substr(at + 1));
}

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
    return base::failMsg(std::string(variable) + " must be an http or https base URL: " +
                         base::quote(withoutUserInfo(base::trimSpace(*value))));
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
