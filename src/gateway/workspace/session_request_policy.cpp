#include "gateway/workspace/session_request_policy.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "http/request_headers.h"

namespace tavix::gateway {
namespace {

// An Origin outside the launcher's parent name, or one that is no plain
// origin at all ("null", userinfo).
bool originOfAnotherSite(std::string_view origin, std::string_view parentHost) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || url->has_userinfo()) return true;
  const std::string host = base::toLowerAscii(url->host());
  return host != parentHost && !base::endsWith(host, "." + std::string(parentHost));
}

}  // namespace

std::string_view sessionRequestRefusal(const http::Exchange& ex, std::string_view sessionOrigin,
                                       std::string_view parentHost) {
  const std::string site = base::toLowerAscii(base::trimSpace(http::headerValue(ex, "Sec-Fetch-Site")));
  const std::string mode = base::toLowerAscii(base::trimSpace(http::headerValue(ex, "Sec-Fetch-Mode")));
  const std::string_view origin = base::trimSpace(http::headerValue(ex, "Origin"));
  if (site == "cross-site" || (!origin.empty() && originOfAnotherSite(origin, parentHost))) {
    return "cross-site request refused";
  }
  const auto method = ex.header().method();
  const bool safe = method == beast::http::verb::get || method == beast::http::verb::head;
  // Browsers send no Origin with a GET navigation; one that says nothing
  // at all about itself is taken for one.
  const bool navigation = safe && (mode == "navigate" || (mode.empty() && site.empty() && origin.empty()));
  if (navigation) return {};
  if (!origin.empty() && !base::equalFoldAscii(origin, sessionOrigin)) return "cross-origin request refused";
  if (!site.empty() && site != "same-origin") return "cross-origin request refused";
  return {};
}

}  // namespace tavix::gateway
