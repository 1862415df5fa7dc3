/*
 * Packs and checks the head of a cache entry file. A reader passes the first 12 bytes to
 * staticCacheHeadBytes to learn how far to read, then gives that prefix and the file size to
 * decodeStaticCacheHead, which trusts no number before comparing it with the others.
 * decodeStaticCacheFile runs the same checks over a file held in memory. For writing,
 * storedStaticHeaders, encodeStaticCacheMetadata and staticCacheLengthBytes supply the parts that
 * stand before the body.
 */
#include "gateway/workspace/static_cache/static_cache_file.h"

#include "base/text.h"
#include "gateway/workspace/static_cache/static_cache_names.h"

namespace tavix::gateway {
namespace {

constexpr size_t kHeadSize = kStaticCacheHeadSize;

// Goes through unsigned char because a plain char may be negative and would smear its sign over
// the higher bits. Bytes 00 00 01 2C give 256 + 44 = 300.
uint32_t lengthAt(const char* bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool droppedFromStore(std::string_view name) {
  return base::equalFoldAscii(name, "Content-Length") || base::equalFoldAscii(name, "Set-Cookie") ||
         base::equalFoldAscii(name, "Clear-Site-Data");
}

}  // namespace

// One pass with a flag that is set at the start and after each "-": "x-URL-id" becomes "X-Url-Id".
std::string canonicalHeaderName(std::string_view name) {
  for (const char c : name) {
    if (!tokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::vector<std::string>> storedStaticHeaders(const boost::beast::http::fields& header) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : header) {
    const std::string_view name = f.name_string();
    if (droppedFromStore(name)) continue;
    // Names that differ only in letter case meet under one key here, so their values join one
    // list.
    out[canonicalHeaderName(name)].emplace_back(f.value());
  }
  return out;
}

base::Result<StaticCacheFileHead> decodeStaticCacheHead(std::string_view prefix, uint64_t fileSize) {
  if (fileSize < kHeadSize || prefix.size() < kHeadSize ||
      prefix.substr(0, kStaticCacheMagic.size()) != kStaticCacheMagic) {
    return base::failMsg("invalid static cache header");
  }
  const uint32_t length = lengthAt(prefix.data() + kStaticCacheMagic.size());
  // The subtractions cannot wrap, since both sizes were found to be at least 12 above. The length
  // must fit the file and also the bytes at hand.
  if (length < 1 || length > kStaticCacheMaxMetadata || fileSize - kHeadSize < length ||
      prefix.size() - kHeadSize < length) {
    return base::failMsg("invalid static cache metadata size");
  }
  auto json = base::parseJson(prefix.substr(kHeadSize, length));
  if (!json) return base::fail(json.error());
  StaticCacheFileHead out;
  if (auto st = base::fromJson(*json, out.metadata); !st) return base::fail(st.error());
  out.bodyOffset = kHeadSize + length;
  const auto& m = out.metadata;
  // The sign test comes before the cast, as a negative size would turn into a huge unsigned one.
  // With L = 300 the body starts at 312, so a file of 1312 bytes must record a body of exactly
  // 1000; a truncated or extended file fails here.
  if (m.StatusCode != 200 || m.BodySize < 0 || static_cast<uint64_t>(m.BodySize) != fileSize - out.bodyOffset ||
      m.BodySize > kStaticCacheMaxBody || !m.Header) {
    return base::failMsg("invalid static cache entry");
  }
  return out;
}

size_t staticCacheHeadBytes(std::string_view first12) {
  if (first12.size() < kHeadSize || first12.substr(0, kStaticCacheMagic.size()) != kStaticCacheMagic) return kHeadSize;
  const uint32_t length = lengthAt(first12.data() + kStaticCacheMagic.size());
  // An oversized length asks for no more than the head, which keeps a damaged file from causing a
  // large read; decodeStaticCacheHead then refuses that length.
  return length > kStaticCacheMaxMetadata ? kHeadSize : kHeadSize + length;
}

base::Result<DecodedStaticCacheFile> decodeStaticCacheFile(std::string_view bytes) {
  auto head = decodeStaticCacheHead(bytes, bytes.size());
  if (!head) return base::fail(head.error());
  DecodedStaticCacheFile out;
  out.metadata = std::move(head->metadata);
  out.body = bytes.substr(head->bodyOffset);
  return out;
}

base::Result<std::string> encodeStaticCacheMetadata(const StaticCacheMetadata& metadata) {
  std::string json;
  try {
    json = base::toJsonText(metadata);
  } catch (const std::exception& e) {
    return base::fail(base::Error::wrap("encode static cache metadata: ", base::Error::msg(e.what())));
  }
  // The same limit as in decodeStaticCacheHead, so metadata that passes here is not refused for
  // its size when read back.
  if (json.size() > kStaticCacheMaxMetadata) return base::failMsg("static cache metadata is too large");
  return json;
}

std::string staticCacheLengthBytes(uint32_t length) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
  return out;
}

}  // namespace tavix::gateway
