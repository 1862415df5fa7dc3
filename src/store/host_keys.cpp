/*
 * Both functions edit the fingerprint inside the callback given to updateSSHEntry and return that
 * call's result; the first overwrites whatever is stored.
 */
#include "store/host_keys.h"

#include <string>

namespace tavix::store {

base::Result<model::SSHEntry> trustSSHHostKey(Store& store, std::string_view id, std::string_view fingerprint) {
  return store.updateSSHEntry(id, [fp = std::string(fingerprint)](model::SSHEntry& entry) {
    entry.hostKeyFingerprint = fp;
    return base::Status{};
  });
}

base::Result<model::SSHEntry> replaceSSHHostKey(Store& store, std::string_view id, std::string_view expected,
                                                std::string_view fingerprint) {
  return store.updateSSHEntry(id, [&](model::SSHEntry& entry) -> base::Status {
    // Comparing on the very entry about to be changed ties check and write together; a mismatch
    // returns before anything is assigned.
    if (entry.hostKeyFingerprint != expected) return base::fail(ErrSSHHostKeyChanged);
    entry.hostKeyFingerprint = std::string(fingerprint);
    return {};
  });
}

}  // namespace tavix::store
