/*
 * Rewrites an answer's Content-Security-Policy headers in place so that the local launcher page
 * can frame the document and the injected script can run. A policy is cut at semicolons into
 * directives, and those at whitespace into words; the pieces are views into the policy text, which
 * must outlive them. cleanContentSecurityPolicies comes first, because it also splits
 * comma-separated values into separate header lines. policiesNeedNonce and addNonceToPolicies then
 * read a header line as a single policy and share one test, so they agree on which policies need
 * the nonce.
 */
#include "gateway/workspace/proxy/proxy_csp.h"

#include <optional>
#include <vector>

#include "base/text.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

bool cspSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimCsp(std::string_view s) {
  while (!s.empty() && cspSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && cspSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and empty text gives one empty piece.
// Callers filter them out.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    // After a trailing separator start equals the text's size, which substr still accepts, so the
    // last piece is empty.
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view directive) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < directive.size()) {
    while (i < directive.size() && cspSpace(directive[i])) ++i;
    const size_t start = i;
    while (i < directive.size() && !cspSpace(directive[i])) ++i;
    // Trailing whitespace leaves i equal to start at the end of the text; the test keeps that from
    // becoming an empty word.
    if (i > start) out.push_back(directive.substr(start, i - start));
  }
  return out;
}

// The trimmed, non-empty directives of a policy.
std::vector<std::string_view> directives(std::string_view policy) {
  std::vector<std::string_view> out;
  for (auto d : splitOn(policy, ';')) {
    d = trimCsp(d);
    if (!d.empty()) out.push_back(d);
  }
  return out;
}

std::string nameOf(std::string_view directive) {
  const auto w = words(directive);
  return w.empty() ? std::string() : base::toLowerAscii(w.front());
}

// The source words of the first directive with this name (browsers ignore
// repeated directives), or none.
std::optional<std::vector<std::string_view>> sourcesOf(std::string_view policy, std::string_view name) {
  for (auto d : directives(policy)) {
    auto w = words(d);
    if (!w.empty() && base::equalFoldAscii(w.front(), name))
      return std::vector<std::string_view>(w.begin() + 1, w.end());
  }
  return std::nullopt;
}

// The separator goes in once something has been written, so an empty part at the front would get
// none. The callers here pass non-empty directives.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Copies the values, because replaceValues erases the fields that views would point into.
std::vector<std::string> headerValues(const beast::http::fields& header) {
  std::vector<std::string> out;
  auto [first, last] = header.equal_range(kContentSecurityPolicy);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

void replaceValues(beast::http::fields& header, const std::vector<std::string>& values) {
  header.erase(kContentSecurityPolicy);
  // insert adds a further line of the same name where set would replace the previous one, so
  // several policies stay separate.
  for (const auto& v : values) header.insert(kContentSecurityPolicy, v);
}

}  // namespace

std::string removeFrameAncestors(std::string_view policy, std::string_view appOrigin) {
  std::vector<std::string> kept;
  bool framed = false;
  for (auto d : directives(policy)) {
    const std::string name = nameOf(d);
    if (name == "upgrade-insecure-requests" || name == "block-all-mixed-content") continue;
    if (name == "frame-ancestors") {
      if (!framed && !appOrigin.empty()) kept.push_back("frame-ancestors " + std::string(appOrigin));
      framed = true;
      continue;
    }
    kept.emplace_back(d);
  }
  return join(kept, "; ");
}

bool cspAllowsInlineScripts(std::string_view policy) {
  // What counts is whether the directive is present, not whether it lists sources: an empty
  // "script-src" still governs, hides "default-src" and refuses inline scripts.
  auto governing = sourcesOf(policy, "script-src-elem");
  if (!governing) governing = sourcesOf(policy, "script-src");
  if (!governing) governing = sourcesOf(policy, "default-src");
  if (!governing) return true;
  bool allowed = false;
  for (auto w : *governing) {
    const std::string word = base::toLowerAscii(w);
    if (word == "'unsafe-inline'") {
      allowed = true;
    } else if (word == "'strict-dynamic'" || base::startsWith(word, "'nonce-") || base::startsWith(word, "'sha256-") ||
               base::startsWith(word, "'sha384-") || base::startsWith(word, "'sha512-")) {
      // One such word settles the answer wherever it stands, so an 'unsafe-inline' seen earlier or
      // later does not matter.
      return false;
    }
  }
  return allowed;
}

// With the nonce "abc", "default-src 'self'" becomes "default-src 'self'; script-src 'self'
// 'nonce-abc'", and "script-src 'none'" becomes "script-src 'nonce-abc'". A policy with neither
// script nor default directive comes back without a nonce, as nothing in it restricts scripts.
std::string addCSPNonce(std::string_view policy, std::string_view nonce) {
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  // 'none' beside another source is ignored by browsers with a warning;
  // once the nonce is there it says nothing more.
  auto withNonce = [&source](std::string_view name, const std::vector<std::string_view>& sources) {
    std::string out(name);
    for (auto s : sources) {
      if (base::equalFoldAscii(s, "'none'")) continue;
      out += ' ';
      out += s;
    }
    out += ' ';
    out += source;
    return out;
  };
  std::vector<std::string> out;
  bool extended = false;
  for (auto d : directives(policy)) {
    auto w = words(d);
    // front() needs at least one word; directives() guarantees it by dropping blank entries with
    // the same whitespace test that words() uses.
    const std::string name = base::toLowerAscii(w.front());
    if (name == "script-src" || name == "script-src-elem") {
      out.push_back(withNonce(w.front(), std::vector<std::string_view>(w.begin() + 1, w.end())));
      extended = true;
    } else {
      out.emplace_back(d);
    }
  }
  if (!extended) {
    if (auto defaults = sourcesOf(policy, "default-src")) out.push_back(withNonce("script-src", *defaults));
  }
  return join(out, "; ");
}

void cleanContentSecurityPolicies(beast::http::fields& header, std::string_view appOrigin) {
  const auto values = headerValues(header);
  if (values.empty()) return;
  std::vector<std::string> cleaned;
  for (const auto& value : values) {
    for (auto policy : splitOn(value, ',')) {
      std::string c = removeFrameAncestors(policy, appOrigin);
      if (!c.empty()) cleaned.push_back(std::move(c));
    }
  }
  // Without this, replaceValues would be given no values and would remove the header altogether.
  if (cleaned.empty()) cleaned.emplace_back();
  replaceValues(header, cleaned);
}

bool policiesNeedNonce(const beast::http::fields& header) {
  for (const auto& value : headerValues(header)) {
    if (!trimCsp(value).empty() && !cspAllowsInlineScripts(value)) return true;
  }
  return false;
}

// The order and number of header lines stay the same; blank values and policies that already admit
// inline scripts are written back unchanged.
void addNonceToPolicies(beast::http::fields& header, std::string_view nonce) {
  auto values = headerValues(header);
  for (auto& value : values) {
    if (!trimCsp(value).empty() && !cspAllowsInlineScripts(value)) value = addCSPNonce(value, nonce);
  }
  replaceValues(header, values);
}

}  // namespace tavix::gateway
