/*
 * Decides what may be cached and turns a URL and a remote version into a file path. Requests are
 * judged by method, headers and path extension, answers by status, headers and declared length.
 * The key hashes the path with a canonical query, the namespace hashes the version, and filePath
 * joins both under the root after checking their form. The functions keep no state, and equal
 * input gives equal names, which is what lets a later request find a stored entry.
 */
#include "gateway/workspace/static_cache/static_cache_names.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_text.h"
#include "http/query_params.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

// Bumping the label starts every version's set afresh when the file layout
// changes.
constexpr std::string_view kNamespaceLabel = "static-cache-v2";

// Lower case and with the dot, as isStaticAssetPath compares them. The array size must grow with a
// new entry.
constexpr std::array<std::string_view, 17> kStaticExtensions = {".js",   ".mjs",   ".css", ".map", ".png",  ".jpg",
                                                                ".jpeg", ".gif",   ".svg", ".ico", ".webp", ".avif",
                                                                ".woff", ".woff2", ".ttf", ".otf", ".eot"};

// Returns the 32 raw digest bytes, not text; callers apply hexEncode.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

bool isLowerHex(std::string_view s, size_t size) {
  return s.size() == size &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool isStaticAssetPath(std::string_view path) {
  const auto slash = path.rfind('/');
  // Limits the search to the last segment, so the dot in "/v1.2/login" does not count.
  // "/ui/app.min.JS" gives "app.min.JS" and then ".js".
  const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::toLowerAscii(segment.substr(dot));
  return std::find(kStaticExtensions.begin(), kStaticExtensions.end(), ext) != kStaticExtensions.end();
}

bool cacheableStaticRequest(std::string_view method, std::string_view path, const beast::http::fields& header,
                            bool hasBody) {
  if (method != "GET" || hasBody) return false;
  // Such requests may be answered with part of a file, while an entry holds a whole one.
  if (header.find("Range") != header.end() || header.find("If-Range") != header.end()) return false;
  return isStaticAssetPath(path);
}

bool cacheableStaticAnswerHead(unsigned status, const beast::http::fields& header, bool hasBody,
                               std::optional<uint64_t> declaredLength) {
  if (!hasBody || status != 200) return false;
  if (header.find("Content-Range") != header.end()) return false;
  std::string type;
  if (auto it = header.find("Content-Type"); it != header.end()) type = base::toLowerAscii(it->value());
  // An answer without a type passes, as the text stays empty. HTML is matched at the start, so
  // "text/html; charset=utf-8" is refused too.
  if (base::startsWith(type, "text/html") || type.find("application/json") != std::string::npos) return false;
  // Without a declared length the size is still unknown, so the caller has to count the body as it
  // reads.
  return !declaredLength || *declaredLength <= static_cast<uint64_t>(kStaticCacheMaxBody);
}

// The map sorts the names and each vector keeps arrival order: "b=2&a=x%20y&b=1" becomes
// "a=x+y&b=2&b=1". The order of repeated values is kept because it can matter to the remote.
std::string canonicalStaticQuery(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> params;
  http::forEachRawQueryPair(rawQuery, [&](std::string_view rawName, std::string_view rawValue) {
    auto name = http::queryUnescape(rawName);
    auto value = http::queryUnescape(rawValue);
    if (name && value) params[*name].push_back(std::move(*value));
    return true;
  });
  std::string out;
  for (const auto& [name, values] : params) {
    const std::string escapedName = base::queryEscape(name);
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escapedName;
      out.push_back('=');
      out += base::queryEscape(value);
    }
  }
  return out;
}

std::string staticCacheKey(std::string_view escapedPath, std::string_view rawQuery) {
  std::string material(escapedPath);
  // Tests the canonical text, not the raw query, so "/app.js" and "/app.js?" share a key. The path
  // is hashed as given, so two spellings of one path get two keys.
  if (const std::string query = canonicalStaticQuery(rawQuery); !query.empty()) {
    material.push_back('?');
    material += query;
  }
  return base::hexEncode(sha256(material));
}

std::string newStaticCacheNamespace(std::string_view remoteVersion) {
  const auto version = base::trimSpace(remoteVersion);
  if (version.empty()) return {};
  std::string material(kNamespaceLabel);
  // The zero byte marks where the label ends and the version begins.
  material.push_back('\0');
  material += version;
  // The first 16 digest bytes make the 32 hex characters that filePath demands.
  return base::hexEncode(sha256(material).substr(0, 16));
}

std::optional<std::string> filePath(std::string_view root, std::string_view ns, std::string_view key) {
  // Lengths and characters are checked before anything is joined, so neither part can hold a slash
  // or "..". Upper-case hex is refused as well.
  if (root.empty() || !isLowerHex(ns, 32) || !isLowerHex(key, 64)) return std::nullopt;
  std::string path(root);
  if (path.back() != '/') path.push_back('/');
  path += ns;
  path.push_back('/');
  // Spreads a namespace over at most 256 folders: a key starting with "3f" goes to
  // ns/3f/3f….cache, with the full key in the file name.
  path += key.substr(0, 2);
  path.push_back('/');
  path += key;
  path += ".cache";
  return path;
}

}  // namespace tavix::gateway
