#include "linkclient/http_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/host_port.h"
#include "base/text.h"
#include "route/dialer.h"

namespace tavix::linkclient {

namespace urls = boost::urls;

namespace {

base::Result<HttpUrl> fromView(const urls::url_view_base& u, std::string_view original) {
  HttpUrl out;
  out.scheme = base::toLowerAscii(std::string(u.scheme()));
  if (out.scheme != "http" && out.scheme != "https")
    return base::failMsg("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  if (!u.has_authority() || u.encoded_host().empty())
    return base::failMsg("URL " + base::quote(original) + " has no host");
  if (u.has_userinfo()) return base::failMsg("URL " + base::quote(original) + " must not hold user information");
  out.host = base::toLowerAscii(std::string(u.host_address()));
  out.hostPort = std::string(u.encoded_host_and_port());
  if (u.has_port() && !u.port().empty()) {
    const auto n = u.port_number();
    if (n == 0) return base::failMsg("URL " + base::quote(original) + " has an invalid port");
    out.port = n;
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
    // "host:" with an empty port is written as if it had none.
    if (!out.hostPort.empty() && out.hostPort.back() == ':') out.hostPort.pop_back();
  }
  out.path = std::string(u.encoded_path());
  if (out.path.empty()) out.path = "/";
  out.hasQuery = u.has_query();
  out.query = std::string(u.encoded_query());
  out.text = out.scheme + "://" + out.hostPort + out.path + (out.hasQuery ? "?" + out.query : "");
  return out;
}

}  // namespace

std::string HttpUrl::origin() const { return scheme + "://" + base::joinHostPort(host, std::to_string(port)); }

std::string HttpUrl::dialAddress() const { return base::joinHostPort(host, std::to_string(port)); }

std::string HttpUrl::target() const { return hasQuery ? path + "?" + query : path; }

base::Result<HttpUrl> parseHttpUrl(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return base::failMsg("parse " + base::quote(text) + ": " + parsed.error().message());
  return fromView(*parsed, text);
}

base::Result<HttpUrl> resolveReference(const HttpUrl& base, std::string_view reference) {
  auto baseView = urls::parse_uri(base.text);
  if (!baseView) return base::failMsg("parse " + base::quote(base.text) + ": " + baseView.error().message());
  auto ref = urls::parse_uri_reference(reference);
  if (!ref) return base::failMsg("parse " + base::quote(reference) + ": " + ref.error().message());
  urls::url dest;
  auto r = urls::resolve(*baseView, *ref, dest);
  if (!r) return base::failMsg("resolve " + base::quote(reference) + ": " + r.error().message());
  dest.normalize_scheme();
  return fromView(dest, reference);
}

}  // namespace tavix::linkclient
