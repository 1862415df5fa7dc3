#include "platform/environment.h"

#include <cstdlib>

namespace tavix::platform {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  // secure_getenv: a set-id launch must not take its folders from the caller.
  const char* v = ::secure_getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavix::platform
