#include "http/fetch_metadata.h"

#include "base/text.h"

namespace tavix::http {
namespace {

// Destinations whose answer the browser would run or apply.
constexpr std::string_view kCodeDestinations[] = {"script",        "style",        "worker",       "sharedworker",
                                                  "serviceworker", "audioworklet", "paintworklet", "xslt"};

// Every value of a Fetch Metadata header, trimmed and in lower case, until
// `match` holds for one.
template <class Match>
bool anyFetchValue(const Exchange& ex, std::string_view name, Match match) {
  auto [first, last] = ex.header().equal_range(name);
  for (auto it = first; it != last; ++it)
    if (match(base::toLowerAscii(base::trimSpace(it->value())))) return true;
  return false;
}

}  // namespace

bool startedByAnotherOrigin(const Exchange& ex) {
  return anyFetchValue(ex, "Sec-Fetch-Site",
                       [](const std::string& site) { return site == "same-site" || site == "cross-site"; });
}

bool loadsAsCode(const Exchange& ex) {
  return anyFetchValue(ex, "Sec-Fetch-Dest", [](const std::string& dest) {
    for (const auto code : kCodeDestinations)
      if (dest == code) return true;
    return false;
  });
}

}  // namespace tavix::http
