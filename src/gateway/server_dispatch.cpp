// Host dispatch: the application host gets the page and the API, each
// connected server's own host its session, and every other name 421.
#include "base/text.h"
#include "gateway/host_names.h"
#include "gateway/server.h"

namespace tavix::gateway {
namespace {

constexpr std::string_view kSessionMissingPage =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>Tavix</title>\n"
    "<style>html,body{margin:0;height:100%;background:#101419;color:#dbe4ee;"
    "font:14px \"Segoe UI\",sans-serif}body{display:flex;align-items:center;justify-content:center}</style>\n"
    "</head>\n<body>远程会话尚未连接，请返回管理器重新连接。</body>\n</html>\n";

}  // namespace

// The application host is compared without regard to ASCII case and is tried before the
// per-session names, so it can never be taken for one of them.
asio::awaitable<void> Server::serveHttp(Exchange& ex) {
  const std::string host = requestHostname(ex.host());
  if (base::equalFoldAscii(host, env_.settings.appHost())) {
    co_await serveMain(ex);
  } else if (isRemoteHostname(host, env_.settings.parentHost)) {
    // Takes the up to 32 characters that follow the first one as the server id. The host check in
    // the branch condition has to come first, since substr throws on an empty string when asked to
    // start at 1.
    co_await serveRemote(ex, host.substr(1, 32));
  } else {
    co_await ex.replyText(http::status::misdirected_request, "unknown launcher host");
  }
}

void Server::setLauncherHeaders(Exchange& ex) const {
  auto& h = ex.responseHeaders();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", launcherContentSecurityPolicy(env_.settings));
}

asio::awaitable<void> Server::serveMain(Exchange& ex) {
  // Set before the path is looked at, so the 404 and 405 answers of the page branch carry these
  // headers as well as the files do.
  setLauncherHeaders(ex);
  // The trailing slash counts: "/api/x" goes to the API, while a bare "/api" is looked up as a
  // page file.
  if (base::startsWith(ex.path(), "/api/")) {
    co_await serveAPI(ex);
    co_return;
  }
  co_await servePageFile(ex);
}

asio::awaitable<void> Server::servePageFile(Exchange& ex) {
  const auto method = ex.header().method();
  if (method != http::verb::get && method != http::verb::head) {
    ex.responseHeaders().set(http::field::allow, "GET, HEAD");
    co_await ex.replyText(http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  std::string_view name = ex.path();
  // Drops one leading slash only: "/app.js" becomes "app.js", and "/" becomes empty and then
  // "index.html".
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  // A name with ".." anywhere in it, even inside a file name such as "a..b", skips the lookup and
  // ends in the same 404 as an unknown file.
  const auto file = name.find("..") == std::string_view::npos ? assets_.find(name) : std::nullopt;
  if (!file) {
    co_await ex.replyText(http::status::not_found, "404 page not found");
    co_return;
  }
  ex.responseHeaders().set(http::field::content_type, contentType(name));
  // With no-store the browser keeps no copy of the index page; with no-cache it may keep the other
  // files but must revalidate them before each reuse.
  ex.responseHeaders().set(http::field::cache_control, name == "index.html" ? "no-store" : "no-cache");
  co_await ex.reply(http::status::ok, std::string(*file));
}

asio::awaitable<void> Server::serveRemote(Exchange& ex, std::string serverId) {
  if (serverId.empty()) {
    co_await ex.replyText(http::status::bad_request, "invalid server host");
    co_return;
  }
  // No session is registered until sign-in exists: every request of a
  // per-session host gets the fixed page that sends the user back.
  ex.responseHeaders().set(http::field::content_type, "text/html; charset=utf-8");
  // Keeps this 503 page out of caches, so a reload asks the gateway again.
  ex.responseHeaders().set(http::field::cache_control, "no-store");
  co_await ex.reply(http::status::service_unavailable, std::string(kSessionMissingPage));
}

}  // namespace tavix::gateway
