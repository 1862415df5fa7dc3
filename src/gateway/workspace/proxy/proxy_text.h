// Pieces of headers and URLs that the reverse proxy and the static cache
// read alike.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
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

// Query-component decoding: "+" is a blank and every "%" must start a valid
// escape, else the component does not decode.
std::optional<std::string> queryUnescape(std::string_view s);

// Calls f(name, value) with the still escaped halves of each "&"-separated
// pair of a raw query (the value empty without "="), until f returns false.
// Empty pairs are skipped, and so are pairs holding a ";": servers differ
// on whether it separates pairs.
template <class F>
void forEachRawQueryPair(std::string_view rawQuery, F&& f) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    if (!f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) return;
  }
}

}  // namespace tavix::gateway
