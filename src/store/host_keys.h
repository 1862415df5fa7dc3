// The SSH host key of an entry: trusted on first use, replaced only once the
// user accepted the change the connection reported.
#pragma once

#include <string_view>

#include "base/error.h"
#include "model/records.h"
#include "store/store.h"

namespace tavix::store {

base::Result<model::SSHEntry> trustSSHHostKey(Store& store, std::string_view id, std::string_view fingerprint);
// Compare-and-swap: fails with ErrSSHHostKeyChanged when the stored
// fingerprint is no longer `expected`.
base::Result<model::SSHEntry> replaceSSHHostKey(Store& store, std::string_view id, std::string_view expected,
                                                std::string_view fingerprint);

}  // namespace tavix::store
