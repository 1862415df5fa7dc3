// Absolute http(s) URLs as the remote HTTP client needs them: where to dial,
// what to send as Host and request target, and which origin a URL belongs to
// (pool key, redirect credential rules, cookie matching).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::linkclient {

struct HttpUrl {
  std::string scheme;    // "http" or "https"
  std::string host;      // without brackets, lower case
  std::string hostPort;  // as written in the URL (Host header): brackets and ":port" kept
  uint16_t port = 0;     // effective port (the scheme's default when none is written)
  std::string path;      // escaped path, "/" when empty
  std::string query;     // escaped query without "?"; empty when none
  bool hasQuery = false;
  std::string text;  // the whole URL without fragment

  // "scheme://host:port" with the effective port: the unit of connection
  // reuse and of the redirect credential rule.
  std::string origin() const;
  std::string dialAddress() const;
  std::string target() const;  // path + "?" + query
  bool secure() const { return scheme == "https"; }
};

// The text with every byte that a URL's path, query or fragment cannot hold
// as it is (blanks, quotes, brackets, control bytes, UTF-8) percent-encoded,
// as a browser does with a typed address. "%" followed by two hexadecimal
// digits is an escape already and stays, so escaping an escaped text again
// changes nothing.
std::string escapeUrlText(std::string_view text);

// An absolute http or https URL with a host; the fragment is dropped. Path
// and query are escaped with escapeUrlText first: admin paths and entry
// queries are stored as the user typed them ("/管理", "a=ü") and are made
// fit for the request line here, in this one place.
base::Result<HttpUrl> parseHttpUrl(std::string_view text);

// A Location value (absolute or relative, its path and query escaped like
// parseHttpUrl's) resolved against the URL it came from.
base::Result<HttpUrl> resolveReference(const HttpUrl& base, std::string_view reference);

}  // namespace tavix::linkclient
