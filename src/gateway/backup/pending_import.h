// The one uploaded backup waiting for its commit: bound to the page's
// session cookie, valid for five minutes, replaced by a newer inspection.
// There is no timer; a lapsed import waits in the slot until something
// replaces, cancels or consumes it, and its archive copy is wiped then.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "configarchive/records.h"

namespace tavix::gateway::backup {

inline constexpr std::chrono::seconds kPendingImportLifetime{300};

struct PendingImport {
  std::string token;
  std::string cookie;
  base::Time expiresAt;
  std::string archive;
  configarchive::Manifest manifest;
  std::set<std::string> categorySet;

  PendingImport() = default;
  PendingImport(PendingImport&&) = default;
  PendingImport& operator=(PendingImport&&) = default;
  // The archive copy is wiped with the import.
  ~PendingImport();
};

class PendingImportSlot {
 public:
  explicit PendingImportSlot(const base::Clock& clock) : clock_(clock) {}
  void put(PendingImport pending);
  // The import for this token and cookie, taken out of the slot; a lapsed
  // one is taken out too and refused. A mismatch leaves the slot alone.
  base::Result<PendingImport> consume(std::string_view token, std::string_view cookie);
  // Drops the import for this token and cookie, lapsed or not.
  bool cancel(std::string_view token, std::string_view cookie);
  bool holdsImport();

 private:
  bool matches(std::string_view token, std::string_view cookie) const;
  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<PendingImport> pending_;
};

}  // namespace tavix::gateway::backup
