// Base64 per RFC 4648 in the three forms the launcher stores and exchanges.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::base {

std::string base64StdEncode(std::string_view bytes);     // with padding
std::string base64RawStdEncode(std::string_view bytes);  // no padding
std::string base64RawUrlEncode(std::string_view bytes);  // URL-safe, no padding

// Decoders skip CR and LF; anything else outside the alphabet fails, and the
// raw forms refuse "=".
Result<std::string> base64StdDecode(std::string_view text);
Result<std::string> base64RawStdDecode(std::string_view text);
Result<std::string> base64RawUrlDecode(std::string_view text);

}  // namespace tavix::base
