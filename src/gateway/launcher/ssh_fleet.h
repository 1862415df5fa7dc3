// What the launcher's own pages need of the SSH area, handed to the
// launcher at construction: dropping what is live of an entry whose route
// moved with the launcher's.
#pragma once

#include <string>

namespace tavix::gateway {

class SshFleet {
 public:
  virtual ~SshFleet() = default;
  // Closes the entry's live connection and forgets its system summary.
  virtual void resetEntry(const std::string& entryId) = 0;
};

}  // namespace tavix::gateway
