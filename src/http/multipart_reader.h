// Reads a request's multipart/form-data body through the streaming parser.
// Serves the configuration import and the SSH file uploads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/exchange.h"
#include "http/multipart_parser.h"

namespace tavix::http {

// Reads the exchange's body through the parser until the closing boundary
// or the end of the body. Errors of the body read (kErrBodyTooLarge among
// them) and of the sink come back unchanged; parser.inPart() then tells
// whether a part's content was being read.
asio::awaitable<base::Status> readMultipart(Exchange& ex, MultipartParser& parser);

}  // namespace tavix::http
