/*
 * Gives a damaged state file a timestamped name beside the original, and gets its content there by
 * a rename or, if that is refused, by a fresh write. The archive call first has chooseName build
 * candidates through corruptStateName and probe them in env. The time is passed in once, so a
 * retry changes only the numeric suffix.
 */
#include "store/corrupt_archive.h"

#include <cstdio>
#include <ctime>

#include "platform/file_system.h"

namespace tavix::store {
namespace {

constexpr int kMaxAttempts = 100;

// Formats in UTC with every field zero-padded, so names sort by time whatever the local zone.
std::string stamp(const base::Time& t) {
  const time_t secs = static_cast<time_t>(t.unixSeconds());
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%09d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(t.nanos()));
  return buf;
}

base::Result<std::string> chooseName(Env& env, std::string_view primaryPath, const base::Time& now) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string candidate = corruptStateName(primaryPath, now, attempt);
    // A failed probe ends the search instead of counting as a free name, since a rename onto an
    // existing file would replace it.
    auto taken = env.exists(candidate);
    if (!taken) return base::fail(taken.error());
    if (!*taken) return candidate;
  }
  return base::failMsg("could not choose a unique corrupt state filename");
}

}  // namespace

std::string corruptStateName(std::string_view primaryPath, const base::Time& now, int attempt) {
  std::string_view base = primaryPath;
  const auto sep = primaryPath.find_last_of("/\\");
  const auto dot = primaryPath.find_last_of('.');
  // A dot counts only after the last separator: in "/data.d/state" the dot is at 5 and the slash
  // at 7, so the whole path is kept.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) base = primaryPath.substr(0, dot);
  std::string name(base);
  name += ".corrupt-";
  name += stamp(now);
  if (attempt > 0) name += "-" + std::to_string(attempt);
  name += ".json";
  return name;
}

bool isTemporaryCorruptCopyOf(std::string_view name, std::string_view primaryName) {
  const std::string prefix = std::string(primaryName.substr(0, primaryName.rfind('.'))) + ".corrupt-";
  return name.starts_with(prefix) && platform::isTemporaryFileName(name);
}

base::Result<std::string> archiveCorruptState(Env& env, base::Logger& log, const std::string& primaryPath,
                                              std::string_view damagedBytes, const base::Time& now) {
  auto name = chooseName(env, primaryPath, now);
  if (!name) return base::fail(name.error());
  auto moved = env.rename(primaryPath, *name);
  if (moved) return *name;
  log.logf("could not move corrupt launcher state, copying it instead: %s", moved.error().message().c_str());
  // On this path the primary stays where it is, and only the bytes passed in reach the new name.
  if (auto copied = platform::writeFileAtomically(env, *name, damagedBytes); !copied)
    return base::fail(base::Error::wrap(moved.error().message() + "; copy to " + *name + ": ", copied.error()));
  return *name;
}

}  // namespace tavix::store
