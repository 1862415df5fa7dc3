// The page's files as compiled into the program.
#pragma once

#include "gateway/page_files.h"

namespace tavix::webui {

gateway::PageFiles pageFiles();

}  // namespace tavix::webui
