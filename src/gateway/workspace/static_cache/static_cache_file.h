// The bytes of one cache entry file:
//
//   "TXSC001\n" | metadata length L (u32, big-endian, 1..65536) | metadata JSON | body
//
// The metadata records the status, the remote's headers at storing time, the
// body size and when the entry was stored; the body follows to the end of the
// file.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tavix::gateway {

inline constexpr std::string_view kStaticCacheMagic{"TXSC001\n", 8};

struct StaticCacheMetadata {
  int64_t StatusCode = 0;
  // Header name to its values; absent in a damaged file.
  std::optional<std::map<std::string, std::vector<std::string>>> Header;
  int64_t BodySize = 0;
  base::Time StoredAt;
};

struct DecodedStaticCacheFile {
  StaticCacheMetadata metadata;
  std::string_view body;  // points into the decoded bytes
};

// Checks, in order: magic, metadata length, metadata JSON, and that the
// entry is a whole 200 answer with headers.
base::Result<DecodedStaticCacheFile> decodeStaticCacheFile(std::string_view bytes);

// The magic and the metadata length in front of every entry.
inline constexpr size_t kStaticCacheHeadSize = 12;

struct StaticCacheFileHead {
  StaticCacheMetadata metadata;
  uint64_t bodyOffset = 0;
};

// The same checks from the file's first bytes (at least through the
// metadata, or the whole file when shorter) and the file's size, for a
// reader that leaves the body in the file.
base::Result<StaticCacheFileHead> decodeStaticCacheHead(std::string_view prefix, uint64_t fileSize);
// How many of the first bytes decodeStaticCacheHead needs: the head and the
// metadata length it announces (the head alone when it is damaged).
size_t staticCacheHeadBytes(std::string_view first12);

// The metadata as compact JSON, refused when it exceeds the block's limit.
base::Result<std::string> encodeStaticCacheMetadata(const StaticCacheMetadata& metadata);
// The metadata length as it stands in the file.
std::string staticCacheLengthBytes(uint32_t length);

// The header map a file keeps: names in canonical form ("Content-Type"),
// values of one name together in arrival order, without "Content-Length",
// "Set-Cookie" and "Clear-Site-Data".
std::map<std::string, std::vector<std::string>> storedStaticHeaders(const boost::beast::http::fields& header);

// Go-style canonical header name: first letter and every letter after "-"
// upper case, the rest lower case; names with characters outside a token
// stay as they are.
std::string canonicalHeaderName(std::string_view name);

}  // namespace tavix::gateway

namespace tavix::base {

template <>
struct JsonSchema<gateway::StaticCacheMetadata> {
  using T = gateway::StaticCacheMetadata;
  static constexpr auto fields = std::make_tuple(field("status_code", &T::StatusCode), field("header", &T::Header),
                                                 field("body_size", &T::BodySize), field("stored_at", &T::StoredAt));
};

}  // namespace tavix::base
