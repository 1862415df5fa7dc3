/*
 * Reads the listen address and the suffix from the environment and derives the folder name from
 * the suffix, which is checked first.
 */
#include "app/instance_isolation.h"

#include "base/text.h"
#include "platform/paths.h"

namespace tavix::app {
namespace {

bool suffixCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

base::Result<InstanceSettings> configureInstanceIsolation(const platform::Environment& env) {
  InstanceSettings out;
  if (auto addr = env.get(kListenAddressVariable)) {
    std::string trimmed(base::trimSpace(*addr));
    if (!trimmed.empty()) out.listenAddress = std::move(trimmed);
  }
  if (auto suffix = env.get(kInstanceSuffixVariable)) {
    std::string trimmed(base::trimSpace(*suffix));
    // One bad character refuses the whole suffix: "a.b" fails, "dev_2" passes. An empty suffix
    // skips the loop and is accepted.
    for (const char c : trimmed)
      if (!suffixCharacter(c)) return base::failMsg("TAVIX_MANAGER_INSTANCE_SUFFIX 只能包含字母、数字、- 和 _");
    out.suffix = std::move(trimmed);
  }
  out.folderName = platform::instanceFolderName(out.suffix);
  return out;
}

}  // namespace tavix::app
