// The page's files moved to the transport (http/page_files.h); the embedded
// page still names them here until its generator follows.
#pragma once

#include "http/page_files.h"

namespace tavix::gateway {

using PageFiles = http::PageFiles;

}  // namespace tavix::gateway
