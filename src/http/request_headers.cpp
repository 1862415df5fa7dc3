/*
 * Picks values out of a request's header fields: single values, cookies, and the pair of tokens
 * that marks a websocket upgrade. Lists are split by hand on views, and only the cookie values are
 * copied out.
 */
#include "http/request_headers.h"

#include "base/text.h"

namespace tavix::http {
namespace {

bool listHasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  // For "keep-alive, Upgrade" the second round compares " Upgrade", trimmed and without regard to
  // case. The last item sets start to size + 1, which ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (base::equalFoldAscii(base::trimSpace(list.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// The view points into the exchange's header and must not outlive that field.
std::string_view headerValue(const Exchange& ex, std::string_view name) {
  auto it = ex.header().find(name);
  return it == ex.header().end() ? std::string_view() : std::string_view(it->value());
}

std::vector<std::string> cookies(const Exchange& ex, std::string_view name) {
  std::vector<std::string> out;
  auto [first, last] = ex.header().equal_range(beast::http::field::cookie);
  for (auto f = first; f != last; ++f) {
    std::string_view line = f->value();
    size_t start = 0;
    while (start < line.size()) {
      size_t semi = line.find(';', start);
      if (semi == std::string_view::npos) semi = line.size();
      std::string_view part = base::trimSpace(line.substr(start, semi - start));
      start = semi + 1;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of surrounding quotes is dropped; the size check keeps a lone quote from counting
      // as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(value);
    }
  }
  return out;
}

bool isWebSocketUpgrade(const Exchange& ex) {
  return listHasToken(headerValue(ex, "Connection"), "upgrade") &&
         listHasToken(headerValue(ex, "Upgrade"), "websocket");
}

}  // namespace tavix::http
