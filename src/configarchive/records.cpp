/*
 * Tells whether a payload holds any secret and how many records a category has; Write stores both
 * answers in the manifest and Read recomputes them to compare.
 */
#include "configarchive/records.h"

namespace tavix::configarchive {

bool HasCredentials(const Payload& payload) {
  for (const auto& d : payload.desktops)
    if (!d.password.empty() || !d.proxyPassword.empty()) return true;
  for (const auto& s : payload.ssh)
    if (!s.password.empty() || !s.privateKey.empty() || !s.passphrase.empty() || !s.proxyPassword.empty()) return true;
  // The optional is tested before it is dereferenced.
  return payload.preferences && !payload.preferences->proxyPassword.empty();
}

int64_t CountCategory(const Payload& payload, std::string_view key) {
  if (key == kCategoryDesktops) return static_cast<int64_t>(payload.desktops.size());
  if (key == kCategorySSH) return static_cast<int64_t>(payload.ssh.size());
  if (key == kCategoryCommands) return static_cast<int64_t>(payload.commands.size());
  // A single optional record, so the count is 0 or 1.
  if (key == kCategoryPreferences) return payload.preferences ? 1 : 0;
  return 0;
}

}  // namespace tavix::configarchive
