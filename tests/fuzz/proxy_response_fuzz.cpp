// A remote's answer as the session proxy meets it: the bytes go through the
// bounded answer parser, then the proxy's rewrite of the head (hop headers,
// framing, content-security policies with the bootstrap's nonce, redirects,
// cookies, the browser cache) and, for a page, the scan for the opening
// body tag. Beyond not crashing: no framing ban and no cookie line that does
// not parse reaches the page, and the bootstrap lands in the page once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/workspace/proxy/proxy_cookies.h"
#include "gateway/workspace/proxy/proxy_csp.h"
#include "gateway/workspace/proxy/proxy_html.h"
#include "gateway/workspace/proxy/proxy_response.h"
#include "linkclient/cookie_jar.h"
#include "linkclient/response_io.h"

namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using namespace tavix;
using namespace tavix::gateway;

constexpr std::string_view kTarget = "https://remote.example:8443";
constexpr std::string_view kLocal = "http://s0123456789abcdef0123456789abcdef.tavix.localhost:19788";
constexpr std::string_view kApp = "http://app.tavix.localhost:19788";
constexpr size_t kMaxBody = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the request the answer belongs to.
  if (size == 0) return 0;
  const bool head = data[0] & 1;
  const std::string_view method = head ? "HEAD" : "GET";
  const std::string_view path = (data[0] & 2) ? "/static/app.js" : "/@admin/";
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  auto parser = linkclient::newResponseParser(64 * 1024, head);
  parser->eager(true);
  beast::error_code ec;
  std::string body;
  char piece[4096];
  while (!in.empty() && !parser->is_done()) {
    if (parser->is_header_done()) {
      parser->get().body().data = piece;
      parser->get().body().size = sizeof piece;
    }
    const size_t used = parser->put(asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (parser->is_header_done()) {
      const size_t got = sizeof piece - parser->get().body().size;
      if (parser->get().body().data == piece && body.size() < kMaxBody) body.append(piece, got);
      parser->get().body().data = nullptr;
    }
    if (ec == beast::http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec || used == 0) break;
  }
  if (!parser->is_header_done()) return 0;

  const unsigned status = parser->get().result_int();
  beast::http::fields header = parser->get().base();
  removeProxyHopHeaders(header, status == 101);
  sanitizeProxyResponse(header, kTarget, kLocal, kApp);
  applyProxyCachePolicy(header, method, path, "v=1", status);
  (void)proxyAnswerMayBeShared(header);
  if (policiesNeedNonce(header)) addNonceToPolicies(header, "bm9uY2Vub25jZW5vbmNl");

  if (header.find("X-Frame-Options") != header.end()) std::abort();
  auto [first, last] = header.equal_range(beast::http::field::set_cookie);
  for (auto it = first; it != last; ++it) {
    if (!linkclient::parseSetCookie(it->value())) std::abort();
  }
  if (isHTMLMediaType(header[beast::http::field::content_type])) {
    const std::string element = workspaceBootstrapElement("bm9uY2Vub25jZW5vbmNl", "remote.example");
    const std::string page = insertAfterOpeningBody(body, element);
    if (page.size() != body.size() + element.size()) std::abort();
    const size_t at = bodyInsertionPoint(body);
    if (at > body.size() || page.compare(at, element.size(), element) != 0) std::abort();
  }
  return 0;
}
