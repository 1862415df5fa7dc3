// The plain-text answer of errors and refusals: the text and a line feed,
// never sniffed as anything else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/exchange.h"

namespace tavix::http {

asio::awaitable<void> replyText(Exchange& ex, beast::http::status status, std::string_view text);

}  // namespace tavix::http
