/*
 * Checks that a link is an absolute http or https URL with a host, and returns it in parsed form.
 */
#include "desktop/external_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace tavix::desktop {

base::Result<std::string> validateExternalURL(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(base::trimSpace(text));
  if (!parsed) return base::failMsg("parse external URL: " + parsed.error().message());
  boost::urls::url url = *parsed;
  std::string scheme(url.scheme());
  // The comparison below is exact, so "HTTPS" has to be lowered first; the same lowered scheme is
  // written back.
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https") return base::failMsg("external URL scheme must be http or https");
  if (!url.has_authority() || url.encoded_host().empty()) return base::failMsg("external URL must include a host");
  url.set_scheme(scheme);
  return std::string(url.buffer());
}

}  // namespace tavix::desktop
