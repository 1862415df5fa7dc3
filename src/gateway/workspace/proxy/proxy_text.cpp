/*
 * Splits header values into comparable tokens, moves a parsed reference behind another origin and
 * decodes hex digits, all without state of its own.
 */
#include "gateway/workspace/proxy/proxy_text.h"

#include "base/text.h"

namespace tavix::gateway {

namespace beast = boost::beast;

std::vector<std::string> headerTokens(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive, and the last token sets start to size + 1, which ends the loop. "a,, B
  // " yields "a" and "b"; an empty list yields nothing.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const auto t = base::trimSpace(list.substr(start, comma - start));
    if (!t.empty()) out.push_back(base::toLowerAscii(t));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> connectionHeaderTokens(const beast::http::fields& header) {
  std::vector<std::string> out;
  auto [first, last] = header.equal_range(beast::http::field::connection);
  for (auto it = first; it != last; ++it)
    for (auto& t : headerTokens(it->value())) out.push_back(std::move(t));
  return out;
}

std::string onOrigin(std::string_view origin, boost::urls::url_view ref) {
  std::string out(origin);
  out += ref.encoded_path();
  // A bare "?" with nothing after it is dropped, as is any fragment.
  if (!ref.encoded_query().empty()) {
    out += '?';
    out += ref.encoded_query();
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavix::gateway
