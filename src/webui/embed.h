// The page's files as compiled into the program.
#pragma once

#include "http/page_files.h"

namespace tavix::webui {

http::PageFiles pageFiles();

}  // namespace tavix::webui
