/*
 * Turns URL text into an HttpUrl. Both parsing functions first escape what follows the authority,
 * because Boost.URL accepts only characters that are valid in a URL, and both end in fromView,
 * which holds typed URLs and redirect targets to the same rules on scheme, host, user information
 * and port. The text field is rebuilt from the checked parts, so a result can serve as the base of
 * the next resolveReference.
 */
#include "linkclient/http_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "base/host_port.h"
#include "base/text.h"
#include "route/dialer.h"

namespace tavix::linkclient {

namespace urls = boost::urls;

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that stand as they are in a path, query or fragment: unreserved,
// sub-delims, ":", "@", and the separators "/", "?" and "#".
bool standsAsItIs(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?#").find(c) != std::string_view::npos;
}

// Where the part after the scheme and authority begins; an authority is
// left to the URL parser, which refuses what does not belong there.
size_t afterAuthority(std::string_view text) {
  size_t start = 0;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    const std::string_view scheme = text.substr(0, colon);
    const bool valid = scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                       std::string_view::npos;
    if (valid) start = colon + 1;
  }
  if (text.substr(start, 2) != "//") return start;
  const size_t end = text.find_first_of("/?#", start + 2);
  return end == std::string_view::npos ? text.size() : end;
}

// The text with its path, query and fragment escaped.
std::string escapedReference(std::string_view text) {
  const size_t start = afterAuthority(text);
  return std::string(text.substr(0, start)) + escapeUrlText(text.substr(start));
}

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
    // port_number also gives 0 for a number that does not fit 16 bits, so this refuses 70000 as
    // well as 0.
    if (n == 0) return base::failMsg("URL " + base::quote(original) + " has an invalid port");
    out.port = n;
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
    // "host:" with an empty port is written as if it had none.
    if (!out.hostPort.empty() && out.hostPort.back() == ':') out.hostPort.pop_back();
  }
  out.path = std::string(u.encoded_path());
  if (out.path.empty()) out.path = "/";
  // Kept apart from query, so that "/a?" and "/a" stay different targets.
  out.hasQuery = u.has_query();
  out.query = std::string(u.encoded_query());
  out.text = out.scheme + "://" + out.hostPort + out.path + (out.hasQuery ? "?" + out.query : "");
  return out;
}

}  // namespace

std::string HttpUrl::origin() const { return scheme + "://" + base::joinHostPort(host, std::to_string(port)); }

std::string HttpUrl::dialAddress() const { return base::joinHostPort(host, std::to_string(port)); }

std::string HttpUrl::target() const { return hasQuery ? path + "?" + query : path; }

std::string escapeUrlText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" without two hexadecimal digits after it is escaped itself: "100%" becomes "100%25".
    const bool isEscape = c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]);
    if (standsAsItIs(c) || isEscape) {
      out.push_back(c);
      continue;
    }
    // char may be signed, and without the cast a UTF-8 byte could shift to a negative index. The
    // byte 0xC3 gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

base::Result<HttpUrl> parseHttpUrl(std::string_view text) {
  const std::string escaped = escapedReference(text);  // the parsed view points into it
  // parse_uri requires a scheme, and "host:8080/x" reads as scheme "host", which fromView then
  // refuses.
  auto parsed = urls::parse_uri(escaped);
  if (!parsed) return base::failMsg("parse " + base::quote(text) + ": " + parsed.error().message());
  return fromView(*parsed, text);
}

base::Result<HttpUrl> resolveReference(const HttpUrl& base, std::string_view reference) {
  auto baseView = urls::parse_uri(base.text);
  if (!baseView) return base::failMsg("parse " + base::quote(base.text) + ": " + baseView.error().message());
  const std::string escaped = escapedReference(reference);
  auto ref = urls::parse_uri_reference(escaped);
  if (!ref) return base::failMsg("parse " + base::quote(reference) + ": " + ref.error().message());
  urls::url dest;
  auto r = urls::resolve(*baseView, *ref, dest);
  if (!r) return base::failMsg("resolve " + base::quote(reference) + ": " + r.error().message());
  dest.normalize_scheme();
  // fromView copies the parts into strings, so the result does not depend on dest, which ends with
  // this call.
  return fromView(dest, reference);
}

}  // namespace tavix::linkclient
