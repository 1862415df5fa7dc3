// Pieces of headers and URLs that the reverse proxy and the static cache
// read alike.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::gateway {

// The comma-separated tokens of a header value, trimmed and in lower case;
// empty ones are left out.
std::vector<std::string> headerTokens(std::string_view list);

// The header names listed by every "Connection" header: hop-by-hop headers
// of that connection alone.
std::vector<std::string> connectionHeaderTokens(const boost::beast::http::fields& header);

// The reference's path and query, still escaped, behind another origin.
std::string onOrigin(std::string_view origin, boost::urls::url_view ref);

// The value of a hex digit of either case; -1 for any other character.
int hexDigitValue(char c);

}  // namespace tavix::gateway
