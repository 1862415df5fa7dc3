/*
 * Builds the markup that the proxy puts into a remote page, or shows in place of one. A nonce from
 * workspaceReadyNonce goes into workspaceBootstrapElement, and insertAfterOpeningBody places the
 * resulting element in the document; the page's policy has to carry the same nonce for a browser
 * to run the script. Text from outside is escaped for the place where it lands: as a JSON string
 * inside the script, as character references in the error page.
 */
#include "gateway/workspace/proxy/proxy_html.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "page_data/workspace_bootstrap.h"

namespace tavix::gateway {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool wordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Whether `html` holds `word` at `at`, ignoring ASCII letter case.
bool matchesAt(std::string_view html, size_t at, std::string_view word) {
  // The subtraction needs at <= html.size(), or it would wrap around. The callers pass the
  // position after a "<" they found, which is at most the size.
  if (html.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lowerAscii(html[at + i]) != word[i]) return false;
  return true;
}

}  // namespace

bool isHTMLMediaType(std::string_view contentType) {
  // Without a semicolon, semi is npos and substr takes the whole value. "Text/HTML; charset=utf-8"
  // is cut to "Text/HTML" and matches.
  const auto semi = contentType.find(';');
  return base::equalFoldAscii(base::trimSpace(contentType.substr(0, semi)), "text/html");
}

size_t bodyInsertionPoint(std::string_view html) {
  size_t lastClose = std::string_view::npos;
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (matchesAt(html, i + 1, "body")) {
      // Skips "<" and the four letters. In "<html><body><p>" i is 6 and after is 11, where the ">"
      // stands, so the result is 12. In "<bodyguard>" a "g" follows the name and the search goes
      // on.
      const size_t after = i + 5;
      // The name must end here (as the pattern's word boundary asks); the
      // tag then runs to the next ">". Without one, no later tag can close
      // either, so the first rule cannot match at all.
      if (after < html.size() && !wordChar(html[after])) {
        const size_t close = html.find('>', after);
        if (close != std::string_view::npos) return close + 1;
        break;
      }
    } else if (matchesAt(html, i + 1, "/body>")) {
      lastClose = i;
    }
  }
  // A stop above leaves no ">" after it, so no closing tag either: the
  // last one seen is the last one.
  return lastClose == std::string_view::npos ? html.size() : lastClose;
}

std::string insertAfterOpeningBody(std::string_view html, std::string_view element) {
  const size_t at = bodyInsertionPoint(html);
  std::string out;
  out.reserve(html.size() + element.size());
  out.append(html.substr(0, at));
  out.append(element);
  out.append(html.substr(at));
  return out;
}

std::string htmlSafeJsonString(std::string_view text) {
  // The replace handler substitutes invalid UTF-8 instead of throwing. Non-ASCII output is left as
  // raw UTF-8, which is why the loop below looks for the bytes E2 80 A8 and E2 80 A9.
  const std::string json =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop's own step passes the first of the three bytes, this one the other two.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> workspaceReadyNonce(base::RandomSource& random) {
  // 18 is a multiple of three, so the Base64 text comes out even: 144 bits make 24 characters of 6
  // bits.
  auto bytes = random.bytes(18);
  if (!bytes) return base::fail(base::Error::wrap("create workspace-ready nonce: ", bytes.error()));
  return base::base64RawStdEncode(*bytes);
}

std::string workspaceBootstrapElement(std::string_view nonce, std::string_view remoteHost) {
  std::string out = "<script";
  if (!nonce.empty()) {
    out += " nonce=\"";
    out += nonce;  // Base64 characters only
    out += '"';
  }
  out += " data-tavix-workspace-ready>";
  const auto host = base::trimSpace(remoteHost);
  if (!host.empty()) {
    out += "window.TAVIX_REMOTE_HOST=";
    out += htmlSafeJsonString(host);
    out += ";";
  }
  // The program is added unescaped, so it must not contain "</script", which would end the element
  // early.
  out += webui::kWorkspaceBootstrap;
  out += "</script>";
  return out;
}

// Works on one input character at a time and does not look at its output again, so the "&" of an
// inserted reference is not escaped twice. With both quote characters covered, the result also
// fits a quoted attribute value.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The styles are inline, so the page needs no further request to a server that is not answering.
// Both arguments are escaped here; callers pass plain text, or it would show up escaped twice.
std::string proxyErrorPage(std::string_view serverName, std::string_view errorText) {
  std::string out =
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Tavix</title>\n<style>\n"
      "html,body{margin:0;height:100%;background:#0f1419;color:#e8edf4;font:14px \"Segoe UI\",sans-serif}\n"
      "body{display:flex;align-items:center;justify-content:center}\n"
      ".box{box-sizing:border-box;max-width:560px;padding:28px;border:1px solid #2a3440;background:#151b22;"
      "border-radius:8px}\n"
      "h1{margin:0 0 12px;font-size:20px}\np{margin:0 0 12px;color:#9eabb9;line-height:1.6}\n"
      "pre{margin:0;color:#f0b45f;white-space:pre-wrap;word-break:break-word;overflow-wrap:anywhere}\n"
      "</style>\n</head>\n<body>\n<div class=\"box\">\n<h1>";
  out += htmlEscape(serverName);
  out += " 无法连接</h1>\n<p>远程 Tavix 未响应。请返回管理器并重新连接此 Tavix。</p>\n<pre>";
  out += htmlEscape(errorText);
  out += "</pre>\n</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace tavix::gateway
