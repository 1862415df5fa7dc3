/*
 * Decodes query components and looks up one parameter, walking the raw pairs so that an escaped
 * "&" or "=" cannot split a value.
 */
#include "http/query_params.h"

#include <boost/url/grammar/hexdig_chars.hpp>

namespace tavix::http {

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = boost::urls::grammar::hexdig_value(s[i + 1]);
      const int lo = boost::urls::grammar::hexdig_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
  std::string found;
  forEachRawQueryPair(rawQuery, [&](std::string_view rawName, std::string_view rawValue) {
    auto key = queryUnescape(rawName);
    if (!key || *key != name) return true;
    auto value = queryUnescape(rawValue);
    // Returning true moves on to the next pair: "a=%zz&a=1" yields "1" for "a".
    if (!value) return true;
    found = std::move(*value);
    return false;
  });
  return found;
}

}  // namespace tavix::http
