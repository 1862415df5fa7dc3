// Links the page hands to the desktop host for the default browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::desktop {

// Only http and https links with a host name leave the launcher; the answer
// is the link written back with its scheme in lower case.
base::Result<std::string> validateExternalURL(std::string_view text);

}  // namespace tavix::desktop
