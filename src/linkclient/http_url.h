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

// An absolute http or https URL with a host; the fragment is dropped.
base::Result<HttpUrl> parseHttpUrl(std::string_view text);

// A Location value (absolute or relative) resolved against the URL it came
// from.
base::Result<HttpUrl> resolveReference(const HttpUrl& base, std::string_view reference);

}  // namespace tavix::linkclient
