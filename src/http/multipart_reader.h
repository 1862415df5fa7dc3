// Reads a request's multipart/form-data body through the streaming parser.
// Serves the configuration import and the SSH file uploads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "base/error.h"
#include "http/exchange.h"
#include "http/multipart_parser.h"

namespace tavix::http {

// Runs after each piece of the body has gone through the parser, before the
// next is read: a sink that hands content on elsewhere waits there until
// it may take more, so the body is read no faster than it is used.
using MultipartPieceDone = std::function<asio::awaitable<base::Status>()>;

// Reads the exchange's body through the parser until the closing boundary
// or the end of the body. Errors of the body read (kErrBodyTooLarge among
// them), of the sink and of afterPiece come back unchanged; parser.inPart()
// then tells whether a part's content was being read.
asio::awaitable<base::Status> readMultipart(Exchange& ex, MultipartParser& parser,
                                            const MultipartPieceDone& afterPiece = {});

}  // namespace tavix::http
