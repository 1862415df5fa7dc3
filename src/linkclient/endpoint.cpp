/*
 * Turns a server address typed by a person, or its stored parts, into a checked Endpoint, and
 * builds URLs back from it. ParseAddressWithTLS fills in a missing scheme and port, checks host,
 * port and path, and hands the pieces to normalizeEndpoint, which applies the rules on TLS origin
 * and fingerprint that hold for every Endpoint it returns. managementURL joins the parts again,
 * while splitBaseUrl breaks up a base URL for dialing. Nothing here opens a connection or keeps
 * shared state.
 */
#include "linkclient/endpoint.h"

#include <string>

#include "base/host_port.h"
#include "base/text.h"
#include "model/endpoint.h"
#include "model/urlparse.h"

namespace tavix::linkclient {
namespace {

constexpr std::string_view kAdminPathInvalid = "Tavix 管理路径无效";

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Characters that may stand unescaped in the escaped form of a path.
bool pathCharAllowedRaw(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

// Works byte by byte, so a space becomes "%20" and a UTF-8 character becomes one escape for each
// of its bytes. "%" is escaped too, so the input must be in decoded form. The set left alone is
// narrower than that of pathCharAllowedRaw: "(" may stand when already written, but is escaped
// here.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
        c == '=' || c == '@') {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// The path as written when that is a valid escaped form of it, otherwise
// the path escaped anew.
std::string escapedPath(const model::ParsedUrl& url) {
  bool valid = true;
  for (char c : url.rawPath) valid = valid && pathCharAllowedRaw(c);
  if (valid) {
    auto decoded = model::PercentDecode(url.rawPath);
    // Keeping the written form preserves what decoding loses: "/a%2Fb" decodes to "/a/b", and
    // escaping that anew would turn one segment into two.
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  return escapePath(url.path);
}

// Host without port and without brackets, and the port ("" when none).
std::pair<std::string, std::string> splitUrlHost(std::string_view hostPort) {
  // "[::1]:8443" gives "::1" and "8443". The colon that starts the port is looked for only after
  // the closing bracket, since the address has colons of its own.
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return {std::string(hostPort), ""};
    std::string port;
    if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') port = hostPort.substr(close + 2);
    return {std::string(hostPort.substr(1, close - 1)), port};
  }
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hostPort), ""};
  // "host:" gives an empty port, just like "host"; a caller that must tell them apart has to
  // compare lengths, as ParseAddressWithTLS does.
  return {std::string(hostPort.substr(0, colon)), std::string(hostPort.substr(colon + 1))};
}

bool validPortNumber(std::string_view port) {
  // At most five digits keeps stoi from overflowing: the largest input, 99999, still fits an int
  // and is then refused by the range.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// For an address without a scheme: "box.example:90/admin?x" gives "box.example:90". With a scheme
// the cut would fall inside "://".
std::string_view hostPartOf(std::string_view address) {
  const size_t cut = address.find_first_of("/?#");
  return cut == std::string_view::npos ? address : address.substr(0, cut);
}

std::string stripBrackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

bool hasBadHexFingerprint(std::string_view fp) {
  // A SHA-256 digest has 32 bytes, hence 64 hex digits. Expects the output of
  // NormalizeFingerprint, as a ":" between bytes would fail both tests.
  if (fp.size() != 64) return true;
  return fp.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos;
}

}  // namespace

std::string Endpoint::managementURL() const {
  // The joined text is parsed and put together again so that the path comes out validly escaped;
  // if it cannot be parsed, it is returned as it is.
  const std::string joined = baseUrl + model::NormalizeAdminPath(adminPath);
  auto url = model::ParseUrl(joined);
  if (!url) return joined;
  std::string out;
  if (!url->scheme.empty()) out.append(url->scheme).append(":");
  if (url->hasAuthority) out.append("//").append(url->host);
  out.append(escapedPath(*url));
  // The "?" is added here, so entryQuery is expected without one.
  if (!entryQuery.empty()) out.append("?").append(entryQuery);
  if (url->hasFragment) out.append("#").append(escapePath(url->fragment));
  return out;
}

std::string BaseUrlParts::dialAddress() const {
  if (!port.empty()) return base::joinHostPort(host, port);
  // The fallback is the standard port of the scheme, not kDefaultRemotePort; that one is written
  // into the address at parse time, where it applies.
  return base::joinHostPort(host, scheme == "https" ? "443" : "80");
}

// Empty for HTTP, which has no TLS origin. Lower-cased like the origin normalizeEndpoint builds,
// and with the port only if the URL had one.
std::string BaseUrlParts::observedOrigin() const {
  if (scheme != "https") return "";
  return base::toLowerAscii("https://" + hostPort);
}

// Takes just the scheme and host; a path, query or fragment does not cause a failure here, unlike
// the latter two in normalizeEndpoint. hostPort keeps the brackets of an IPv6 address, host does
// not.
base::Result<BaseUrlParts> splitBaseUrl(std::string_view baseUrl) {
  auto url = model::ParseUrl(base::trimSpace(baseUrl));
  if (!url) return base::fail(base::Error::wrap("parse base URL: ", url.error()));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return base::failMsg("invalid server base URL");
  BaseUrlParts parts;
  parts.scheme = url->scheme;
  parts.hostPort = url->host;
  std::tie(parts.host, parts.port) = splitUrlHost(url->host);
  return parts;
}

std::string inferredScheme(std::string_view address) {
  const std::string_view hostPart = hostPartOf(address);
  std::string host;
  if (auto split = base::splitHostPort(hostPart)) {
    host = split->first;
  } else {
    host = std::string(hostPart);
  }
  // Without a port to split off, an IPv6 address still has its brackets here, and they must go
  // before the test for an IP literal.
  host = stripBrackets(host);
  if (route::isIPLiteral(host) || host.find('.') == std::string::npos || base::equalFoldAscii(host, "localhost")) {
    return "http";
  }
  return "https";
}

std::string withDefaultPort(std::string_view address, std::string_view scheme) {
  const std::string_view hostPart = hostPartOf(address);
  const std::string_view rest = address.substr(hostPart.size());
  if (base::splitHostPort(hostPart)) return std::string(address);
  const std::string port = std::to_string(kDefaultRemotePort);
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    const std::string host = stripBrackets(hostPart);
    // Brackets around something without a colon are not needed for the port to be told apart, so
    // "[nas]" loses them, while "[::1]" keeps them in front of the port.
    if (host.find(':') == std::string::npos) return host + ":" + port + std::string(rest);
    return "[" + host + "]:" + port + std::string(rest);
  }
  // An https name is left without a port and so ends up on 443 in dialAddress. The port goes
  // between host and rest, so "nas/admin" keeps its path.
  if (hostPart.find(':') == std::string_view::npos && scheme == "http") {
    return std::string(hostPart) + ":" + port + std::string(rest);
  }
  return std::string(address);
}

// "sha256:ab:cd ef" gives "ABCDEF". Characters that are not hex digits are kept, so that
// hasBadHexFingerprint can refuse them; dropping them could turn a mistyped value into a valid
// one.
std::string NormalizeFingerprint(std::string_view text) {
  std::string fp = base::toUpperAscii(base::trimSpace(text));
  // Upper-casing first lets one spelling match any case. The prefix has to go before the colons
  // do, or its letters would run into the digits.
  if (base::startsWith(fp, "SHA256:")) fp.erase(0, 7);
  if (base::startsWith(fp, "SHA-256:")) fp.erase(0, 8);
  std::string out;
  std::string_view rest = fp;
  // Drop ":" and every (Unicode) blank: trimSpace of a one-character slice
  // tells a blank from any other code point.
  while (!rest.empty()) {
    // The lead byte of a UTF-8 sequence tells its length, so a blank of several bytes is tested
    // whole. A sequence cut off at the end is limited to what is left.
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(rest.front());
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    len = std::min(len, rest.size());
    const std::string_view ch = rest.substr(0, len);
    if (ch != ":" && !base::isBlank(ch)) out.append(ch);
    rest.remove_prefix(len);
  }
  return out;
}

std::string normalizeTLSOrigin(std::string_view text) {
  auto origin = model::HttpsOrigin(base::trimSpace(text));
  // Text that HttpsOrigin does not accept comes back empty, the same as no origin given.
  return origin ? *origin : std::string();
}

base::Result<Endpoint> normalizeEndpoint(std::string_view baseUrl, std::string_view adminPath,
                                         std::string_view entryQuery, std::string_view tlsOrigin,
                                         std::string_view tlsFingerprint, route::Dialer dialer) {
  auto url = model::ParseUrl(base::trimSpace(baseUrl));
  if (!url) return base::fail(base::Error::wrap("parse base URL: ", url.error()));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->hasUserinfo || url->hasQuery ||
      url->hasFragment) {
    return base::failMsg("invalid server base URL");
  }
  Endpoint ep;
  ep.adminPath = model::NormalizeAdminPath(adminPath);
  if (!base::startsWith(ep.adminPath, "/") || ep.adminPath.find("..") != std::string::npos)
    return base::failMsg(std::string(kAdminPathInvalid));
  std::string fingerprint = NormalizeFingerprint(tlsFingerprint);
  std::string origin = normalizeTLSOrigin(tlsOrigin);
  // The host's case is folded only for the comparison below; baseUrl keeps it as written.
  const std::string own = base::toLowerAscii(url->scheme + "://" + url->host);
  if (url->scheme == "https") {
    // An origin alone is an error, but a fingerprint alone is enough, since the server's own
    // origin is filled in for it. An https endpoint therefore has both or neither.
    if (!origin.empty() && fingerprint.empty())
      return base::failMsg("TLS origin and fingerprint must be provided together");
    if (!fingerprint.empty() && origin.empty()) origin = own;
    if (!origin.empty() && origin != own) return base::failMsg("TLS origin does not match the server address");
  } else {
    // An origin given with an HTTP address is dropped without an error, while a fingerprint is
    // refused, since there would be no certificate to compare it with.
    origin.clear();
    if (!fingerprint.empty()) return base::failMsg("TLS trust cannot be used with an HTTP address");
  }
  if (!fingerprint.empty() && hasBadHexFingerprint(fingerprint))
    return base::failMsg("TLS fingerprint must be a SHA-256 hex value");
  auto query = model::NormalizeEntryQuery(entryQuery);
  if (!query) return base::fail(query.error());
  // Built from scheme and host alone, so a path in the given URL is left out; the path comes from
  // adminPath.
  ep.baseUrl = url->scheme + "://" + url->host;
  ep.entryQuery = std::move(*query);
  ep.tlsOrigin = std::move(origin);
  ep.tlsFingerprint = std::move(fingerprint);
  ep.dialContext = std::move(dialer);
  return ep;
}

base::Result<Endpoint> ParseAddressWithTLS(std::string_view address, std::string_view tlsOrigin,
                                           std::string_view tlsFingerprint) {
  const std::string trimmedAddress = base::trimmed(address);
  if (trimmedAddress.empty()) return base::failMsg("server address is required");
  std::string text = trimmedAddress;
  if (text.find("://") == std::string::npos) {
    const std::string scheme = inferredScheme(text);
    text = scheme + "://" + withDefaultPort(text, scheme);
  }
  auto url = model::ParseUrl(text);
  if (!url) return base::failMsg("server address format is invalid");
  if (url->scheme != "http" && url->scheme != "https") return base::failMsg("only HTTP and HTTPS are supported");
  if (url->hasUserinfo) return base::failMsg("server address cannot contain a username or password");
  // The typed text is searched as well, so a "#" is refused even where the parser reports no
  // fragment.
  if (url->hasFragment || trimmedAddress.find('#') != std::string::npos)
    return base::failMsg("server address cannot contain a fragment");
  auto query = model::NormalizeEntryQuery(url->rawQuery);
  if (!query) return base::fail(query.error());
  auto [host, port] = splitUrlHost(url->host);
  if (base::isBlank(host)) return base::failMsg("server address is missing a host");
  std::string hostPort = url->host;
  // Compares lengths because splitUrlHost reports "host:" and "host" alike. "[::1]" has 5
  // characters, 3 plus 2 for the brackets, so no port; "[::1]:" has 6. The blank-host check has to
  // come first, as front() needs a non-empty string.
  const bool hasPortColon = url->host.size() > host.size() + (url->host.front() == '[' ? 2 : 0);
  // An https address given by IP gets the default remote port, since withDefaultPort is not called
  // when the scheme was typed.
  if (url->scheme == "https" && !hasPortColon && route::isIPLiteral(host)) {
    port = std::to_string(kDefaultRemotePort);
    hostPort = base::joinHostPort(host, port);
  }
  // "host:" with nothing after the colon counts as a port that is present
  // and invalid: it would otherwise become a base URL ending in ":".
  if (hasPortColon && !validPortNumber(port)) return base::failMsg("server port is invalid");
  const std::string adminPath = model::NormalizeAdminPath(escapedPath(*url));
  if (!base::startsWith(adminPath, "/") || adminPath.find("..") != std::string::npos)
    return base::failMsg(std::string(kAdminPathInvalid));
  // Looks again after decoding, as "%2e%2e" passes the first check but means "..".
  auto unescaped = model::PercentDecode(adminPath);
  if (!unescaped || unescaped->find("..") != std::string::npos) return base::failMsg(std::string(kAdminPathInvalid));
  const std::string baseUrl = url->scheme + "://" + hostPort;
  const std::string fingerprint = NormalizeFingerprint(tlsFingerprint);
  std::string origin = normalizeTLSOrigin(tlsOrigin);
  // Uses baseUrl after the default port was added, so the origin carries the same port that
  // normalizeEndpoint will compare it with.
  if (url->scheme == "https" && !fingerprint.empty() && origin.empty()) origin = base::toLowerAscii(baseUrl);
  return normalizeEndpoint(baseUrl, adminPath, *query, origin, fingerprint, nullptr);
}

// With neither origin nor fingerprint, the resulting Endpoint has both fields empty.
base::Result<Endpoint> ParseAddress(std::string_view address) { return ParseAddressWithTLS(address, "", ""); }

}  // namespace tavix::linkclient
