/*
 * Matches a request path against a route pattern and collects the parameters. A pattern without
 * "{" must equal the path exactly. Otherwise the text before the first "{" must match as a prefix,
 * and the remainder is compared segment by segment, with slashes at its ends ignored.
 */
#include "gateway/route_pattern.h"

#include "base/text.h"

namespace tavix::gateway {
namespace {

// Empty segments are kept, so "a//b" gives three and empty text gives one.
std::vector<std::string_view> splitRouteSegments(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = text.find('/');
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

// An absent name and an empty value look the same to the caller.
std::string_view RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values_)
    if (key == name) return value;
  return {};
}

std::optional<RouteParams> matchRoutePattern(std::string_view pattern, std::string_view path) {
  const size_t firstParam = pattern.find('{');
  if (firstParam == std::string_view::npos) {
    if (path != pattern) return std::nullopt;
    return RouteParams{};
  }
  if (!base::startsWith(path, pattern.substr(0, firstParam))) return std::nullopt;
  std::string_view rest = path.substr(firstParam);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  const std::vector<std::string_view> wanted = splitRouteSegments(pattern.substr(firstParam));
  RouteParams params;
  size_t at = 0;  // where the current path segment begins in `rest`
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string_view want = wanted[i];
    // Tested before the check for missing segments, so this form also matches when nothing is
    // left.
    if (want == "{...}") return params;
    if (at > rest.size()) return std::nullopt;  // the path has run out of segments
    const bool param = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (param && base::endsWith(want, "...}")) {
      // The five characters taken off are the braces and the dots: "{path...}" has 9, which leaves
      // the 4 of "path".
      params.set(want.substr(1, want.size() - 5), std::string(rest.substr(at)));
      return params;
    }
    const size_t slash = rest.find('/', at);
    const size_t end = slash == std::string_view::npos ? rest.size() : slash;
    const std::string_view segment = rest.substr(at, end - at);
    if (param) {
      params.set(want.substr(1, want.size() - 2), std::string(segment));
    } else if (segment != want) {
      return std::nullopt;
    }
    // For "a/b" this moves from 0 to 2 and then to 4, past the size of 3, which marks the path as
    // used up.
    at = end + 1;
  }
  if (at <= rest.size()) return std::nullopt;  // segments left over
  return params;
}

}  // namespace tavix::gateway
