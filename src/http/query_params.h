// Reading the parameters of a raw URL query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix::http {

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

// The decoded value of the first pair named `name` whose halves both
// decode; empty when there is none.
std::string firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace tavix::http
