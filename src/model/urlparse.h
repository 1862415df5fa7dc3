// A URL split the way the launcher's address rules read it: lenient about
// what a path may hold, strict about escapes, control bytes and the host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::model {

struct ParsedUrl {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // text after "scheme:" when it does not start with "/"
  bool hasUserinfo = false;
  bool hasAuthority = false;  // the text had "//" after the scheme
  std::string host;           // as written, with the port and any brackets
  std::string path;           // percent escapes decoded
  std::string rawPath;        // as written
  bool hasQuery = false;      // a "?" was present
  std::string rawQuery;
  bool hasFragment = false;  // a "#" was present
  std::string fragment;      // decoded
};

// Parses an absolute or relative URL reference.
base::Result<ParsedUrl> ParseUrl(std::string_view text);

// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits fails.
// With plusAsSpace a "+" becomes a blank (query components).
base::Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace = false);

// True when the text holds a byte below 0x20 or the byte 0x7F.
bool HasControlByte(std::string_view text);

// An "https" URL (any letter case) with a host and nothing but an optional
// "/" path: "https://" and the lower-cased host with its port. Anything else
// gives an error.
base::Result<std::string> HttpsOrigin(std::string_view text);

}  // namespace tavix::model
