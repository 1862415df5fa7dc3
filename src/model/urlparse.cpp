/*
 * Splits a URL by peeling parts off a shrinking view: fragment, scheme, query, authority, and what
 * remains is the path. The order matters, because a delimiter found inside a later part must not
 * cut an earlier one. Host, path and fragment are percent-decoded on the way, and a bad escape in
 * them fails the whole parse. HttpsOrigin builds on that result to reduce an address to a form
 * that can be compared as text.
 */
#include "model/urlparse.h"

#include <algorithm>

#include "base/text.h"

namespace tavix::model {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call only for characters isHex accepts, as anything else falls into the upper-case branch. For
// example 'f' gives 5 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "scheme:rest"; a text whose first colon is not preceded by a valid
// scheme has no scheme.
base::Status splitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme can't start with a digit or sign, so "1a:b" is treated as having none and is
      // returned whole in rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::failMsg("missing protocol scheme");
      scheme = base::toLowerAscii(text.substr(0, i));
      rest = text.substr(i + 1);
      return {};
    }
    // Any other character before a colon, such as the slash in "/a:b", means there is no scheme.
    break;
  }
  rest = text;
  return {};
}

// Checks the form and not the range: an empty text, ":" and ":8080" all pass.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  for (char c : p.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// ASCII characters that may stand unescaped in a host.
bool hostCharAllowed(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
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
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
    // Lets escapes reach PercentDecode in parseHost, which refuses malformed ones.
    case '%':
      return true;
    default:
      return false;
  }
}

base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Colons inside the brackets belong to the address, so only the text after the last ']' is
    // read as a port: "[::1]:80" leaves ":80".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::failMsg("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return base::failMsg("invalid port after host");
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return base::failMsg("invalid port after host");
  }
  for (char c : host) {
    // Bytes from 0x80 up pass, which admits UTF-8 names. Without the cast they would be negative
    // where char is signed and fall under the ASCII rule.
    if (static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c))
      return base::failMsg("invalid character in host name");
  }
  return PercentDecode(host);
}

}  // namespace

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    // With a signed char, bytes from 0x80 up would be negative and count as control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

base::Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  // Decoding never lengthens the text, so this one allocation is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
        return base::failMsg("invalid URL escape " + base::quote(text.substr(i, std::min<size_t>(3, text.size() - i))));
      // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. The loop's own step then skips the '%', and
      // the line below skips the two digits.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<ParsedUrl> ParseUrl(std::string_view text) {
  if (HasControlByte(text)) return base::failMsg("invalid control character in URL");
  ParsedUrl url;
  std::string_view rest = text;
  // Cut first, since a '?', ':' or '/' after the '#' belongs to the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    auto frag = PercentDecode(rest.substr(hash + 1));
    if (!frag) return base::fail(frag.error());
    url.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // Passing rest as both input and output works because the input view is taken by value.
  if (auto st = splitScheme(rest, url.scheme, rest); !st) return base::fail(st.error());
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    // Kept undecoded, so a bad escape in the query doesn't fail the parse here.
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!base::startsWith(rest, "/")) {
    if (!url.scheme.empty()) {
      // "localhost:8080" ends up here, with scheme "localhost" and opaque text "8080"; host and
      // path stay empty.
      url.opaque = std::string(rest);
      return url;
    }
    // "a:b/c" without a scheme would read as a scheme by mistake.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && (rest.find('/') == std::string_view::npos || colon < rest.find('/')))
      return base::failMsg("first path segment in URL cannot contain colon");
  }
  if (base::startsWith(rest, "//") && (!url.scheme.empty() || !base::startsWith(rest, "///"))) {
    url.hasAuthority = true;
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last '@' ends the user info, which is recorded as present but not kept.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserinfo = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return base::fail(host.error());
    url.host = std::move(*host);
  }
  url.rawPath = std::string(rest);
  auto path = PercentDecode(rest);
  if (!path) return base::fail(path.error());
  url.path = std::move(*path);
  return url;
}

base::Result<std::string> HttpsOrigin(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return base::fail(url.error());
  if (url->scheme != "https" || url->host.empty() || url->hasUserinfo || url->hasQuery || url->hasFragment ||
      !(url->rawPath.empty() || url->rawPath == "/"))
    return base::failMsg("not an HTTPS origin");
  return "https://" + base::toLowerAscii(url->host);
}

}  // namespace tavix::model
