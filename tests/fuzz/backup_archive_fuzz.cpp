// A backup file is whatever the user picked, possibly crafted. Beyond not
// crashing: an unencrypted backup that reads must write back into an
// archive that reads to the same payload, or an export of an import would
// change data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "configarchive/archive.h"
#include "configarchive/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavix;
  // No password: sealed archives stop before the 64 MiB key derivation,
  // which would make each run take a tenth of a second.
  auto read = configarchive::Read(std::string_view(reinterpret_cast<const char*>(data), size), "");
  if (!read) return 0;
  if (read->manifest.encrypted) std::abort();
  std::vector<std::string> keys;
  for (const auto& c : read->manifest.categories) keys.push_back(c.key);
  base::SystemRandom random;
  base::SystemClock clock;
  std::string out;
  // Version 1 archives keep routes that are read as direct; write back the
  // routes as they are read.
  configarchive::Payload payload = read->payload;
  for (auto& d : payload.desktops) d.route = configarchive::archiveRoute(read->manifest.formatVersion, d.route);
  for (auto& s : payload.ssh) s.route = configarchive::archiveRoute(read->manifest.formatVersion, s.route);
  if (payload.preferences)
    payload.preferences->route = configarchive::archiveRoute(read->manifest.formatVersion, payload.preferences->route);
  auto written = configarchive::Write(out, keys, "", payload, random, clock);
  if (!written) std::abort();
  auto again = configarchive::Read(out, "");
  if (!again || base::toJsonText(again->payload) != base::toJsonText(payload)) std::abort();
  return 0;
}
