// What the static asset cache may hold and under which name: the request and
// answer tests shared with the reverse proxy, the entry key of a URL, the
// namespace of a remote version and the entry's path below the cache root.
//
// Namespaces and keys are hex digests computed here, so no text that comes
// from a page or a remote ever becomes part of a path; filePath refuses
// anything else.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::gateway {

// Largest body the cache keeps; a larger answer streams through unstored.
inline constexpr int64_t kStaticCacheMaxBody = 33554432;
// Largest metadata block of a cache file.
inline constexpr uint32_t kStaticCacheMaxMetadata = 65536;
// The header a hit carries ("hit").
inline constexpr std::string_view kStaticCacheHitHeader = "X-Tavix-Static-Cache";

// Whether the last segment of a URL path ends in one of the script, style,
// image and font extensions (letter case ignored). Also decides the proxy's
// cache policy headers.
bool isStaticAssetPath(std::string_view path);

// A GET without body, without "Range" and "If-Range", for a static asset
// path (the decoded URL path).
bool cacheableStaticRequest(std::string_view method, std::string_view path, const boost::beast::http::fields& header,
                            bool hasBody);

// Whether an answer may be stored, judged from its head: a body is present,
// status 200, no "Content-Range", a type that is neither HTML nor JSON, and a
// declared length (when there is one) within kStaticCacheMaxBody. The body
// is then read up to kStaticCacheMaxBody + 1 bytes; when more arrive it is
// not stored.
bool cacheableStaticAnswerHead(unsigned status, const boost::beast::http::fields& header, bool hasBody,
                               std::optional<uint64_t> declaredLength);

// The query re-encoded in canonical form: parameters sorted by name, the
// values of one name in their order, percent-encoded with blanks as "+".
// Pairs that do not decode are dropped.
std::string canonicalStaticQuery(std::string_view rawQuery);

// 64 lower-case hex characters: SHA-256 over the escaped path and, when the
// canonical query is not empty, "?" and that query. Host, headers and
// credentials play no part.
std::string staticCacheKey(std::string_view escapedPath, std::string_view rawQuery);

// The namespace of a remote version: empty for a blank version (caching off),
// else 32 lower-case hex characters of a versioned SHA-256.
std::string newStaticCacheNamespace(std::string_view remoteVersion);

// root/namespace/first two key characters/key.cache; nothing when the
// namespace or key is not one that this file makes.
std::optional<std::string> filePath(std::string_view root, std::string_view ns, std::string_view key);

}  // namespace tavix::gateway
