// The paths of the API route table. A pattern without parameters names one
// path exactly. A pattern with parameters is literal text up to its first
// "{", matched exactly, then segments: the rest of the path is trimmed of
// "/" at both ends and split at every "/", and each pattern segment takes
// one path segment: a literal one its own text, "{name}" any text (empty
// included), a last "{name...}" every remaining segment (at least one),
// joined by "/", and a last "{...}" whatever remains, none included, for
// nothing. Every other path segment must be taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::gateway {

class RouteParams {
 public:
  // The text a parameter took; empty when the pattern has no such name.
  std::string_view get(std::string_view name) const;
  void set(std::string_view name, std::string value) { values_.emplace_back(name, std::move(value)); }

 private:
  std::vector<std::pair<std::string_view, std::string>> values_;
};

// The parameters when `path` matches `pattern`; the names view the pattern.
std::optional<RouteParams> matchRoutePattern(std::string_view pattern, std::string_view path);

}  // namespace tavix::gateway
