/*
 * Normalizes the texts that locate a remote instance and builds a comparison key from them. The
 * ID, entry and query functions clean the input first and then return either the cleaned text or a
 * message for the user. The admin path function only cleans, and the stricter entry check builds
 * on it. The key builder reuses the same cleaning, so spellings that differ only in blanks or
 * letter case of an ID give equal keys.
 */
#include "model/endpoint.h"

#include "base/text.h"
#include "model/urlparse.h"

namespace tavix::model {
namespace {

constexpr size_t kMaxAdminEntryBytes = 512;
constexpr size_t kMaxEntryQueryBytes = 4096;

// Same rule as "^[a-z0-9](?:[a-z0-9-]{1,30}[a-z0-9])$".
bool isTavixId(std::string_view id) {
  // Checked first, which also guarantees that front() and back() below have a character to look
  // at.
  if (id.size() < 3 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return id.front() != '-' && id.back() != '-';
}

// Key and value pairs separated by "&", each percent-decoded; a ";" is
// refused rather than taken as a second separator.
bool parsesAsQuery(std::string_view query) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (const size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) return false;
    // Empty pairs are allowed, so "a=1&&b=2" passes.
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". Without "=" the value
    // stays empty.
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    if (!PercentDecode(key, true) || !PercentDecode(value, true)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> NormalizeTavixID(std::string_view text) {
  std::string id = base::toLowerAscii(base::trimSpace(text));
  if (!isTavixId(id))
    return base::failMsg("Tavix ID 必须为 3-32 位小写英文字母、数字或连字符，且不能以连字符开头或结尾");
  return id;
}

std::string NormalizeAdminPath(std::string_view text) {
  std::string path = base::trimmed(text);
  if (path.empty() || path == "/") return std::string(kDefaultAdminPath);
  if (path.front() != '/') path.insert(path.begin(), '/');
  // "admin/" becomes "/admin" here, while "//" is stripped down to an empty text.
  if (path.size() > 1) {
    while (!path.empty() && path.back() == '/') path.pop_back();
  }
  return path;
}

base::Result<std::string> NormalizeAdminEntry(std::string_view text) {
  std::string path = NormalizeAdminPath(text);
  if (path.size() > kMaxAdminEntryBytes) return base::failMsg("管理入口不能超过 512 个字符");
  if (base::startsWith(path, "//") || path.find_first_of("?#") != std::string::npos)
    return base::failMsg("管理入口必须是单一 URL 路径");
  // Only an absolute path with valid escapes and no control bytes reads as
  // a request URI; "?" and "#" were refused above.
  if (path.empty() || path.front() != '/' || HasControlByte(path)) return base::failMsg("管理入口格式无效");
  // Decoded only for the check, so that "%2e%2e" is caught like "..". The returned path keeps its
  // escapes.
  auto decoded = PercentDecode(path);
  if (!decoded) return base::failMsg("管理入口格式无效");
  if (decoded->find("..") != std::string::npos) return base::failMsg("管理入口不能包含上级路径");
  return path;
}

base::Result<std::string> NormalizeEntryQuery(std::string_view text) {
  std::string_view query = base::trimSpace(text);
  if (base::startsWith(query, "?")) query.remove_prefix(1);
  if (query.empty()) return std::string();
  if (query.size() > kMaxEntryQueryBytes) return base::failMsg("地址参数不能超过 4096 个字符");
  // The explicit length 6 is needed because the set contains a NUL, which would otherwise end the
  // literal after "#".
  if (query.find_first_of(std::string_view("#\0\r\n\t ", 6)) != std::string_view::npos)
    return base::failMsg("地址参数格式无效");
  if (!parsesAsQuery(query)) return base::failMsg("地址参数格式无效");
  return std::string(query);
}

std::string ConnectionTargetKey(const Server& server) {
  const std::string rawQuery = base::trimmed(server.entryQuery);
  auto normalizedQuery = NormalizeEntryQuery(rawQuery);
  // An invalid query falls back to its trimmed raw text, so a key can be built for any record.
  const std::string query = normalizedQuery ? *normalizedQuery : rawQuery;
  const std::string adminPath = NormalizeAdminPath(server.adminPath);
  const std::string tavixId = base::toLowerAscii(base::trimSpace(server.tavixId));
  constexpr char nul = '\0';
  std::string key;
  // With an ID, the base URL and TLS fields stay out of the key: changing them leaves the target
  // the same. The "tavix:" and "address:" prefixes keep the two forms apart.
  if (!tavixId.empty()) {
    key = "tavix:" + tavixId;
    key += nul;
    key += adminPath;
    key += nul;
    key += query;
    return key;
  }
  key = "address:" + base::toLowerAscii(base::trimSpace(server.baseUrl));
  key += nul;
  key += adminPath;
  key += nul;
  key += query;
  key += nul;
  key += base::toLowerAscii(base::trimSpace(server.tlsOrigin));
  key += nul;
  key += base::toLowerAscii(base::trimSpace(server.tlsFingerprint));
  return key;
}

}  // namespace tavix::model
