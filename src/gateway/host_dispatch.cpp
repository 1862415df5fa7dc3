/*
 * Sends each request to a handler chosen by its host name: the launcher's own host gets the API or
 * the page files, a session host gets that server's proxy, and other names are answered with 421.
 * On a session host the order of checks matters: a live session, then the reset call with its own
 * origin check, then the request policy, the lock, the entry ticket and finally the access cookie.
 * Each failed check replies and ends the request, so the proxy sees only requests that passed
 * them.
 */
#include "gateway/host_dispatch.h"

#include <algorithm>

#include "base/secure_equal.h"
#include "base/text.h"
#include "gateway/host_names.h"
#include "gateway/workspace/session_request_policy.h"
#include "http/query_params.h"
#include "http/reply_text.h"
#include "http/request_headers.h"

namespace tavix::gateway {
namespace {

constexpr std::string_view kSessionMissingPage =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>Tavix</title>\n"
    "<style>html,body{margin:0;height:100%;background:#101419;color:#dbe4ee;"
    "font:14px \"Segoe UI\",sans-serif}body{display:flex;align-items:center;justify-content:center}</style>\n"
    "</head>\n<body>远程会话尚未连接，请返回管理器重新连接。</body>\n</html>\n";

}  // namespace

asio::awaitable<void> HostDispatch::serve(http::Exchange& ex) {
  const std::string host = requestHostname(ex.host());
  if (base::equalFoldAscii(host, parts_.settings.appHost())) {
    co_await serveMain(ex);
  } else if (isRemoteHostname(host, parts_.settings.parentHost)) {
    // Skips the host's first character and takes the next 32 as the server ID, relying on
    // isRemoteHostname having accepted the shape.
    co_await serveRemote(ex, host.substr(1, 32));
  } else {
    co_await http::replyText(ex, beast::http::status::misdirected_request, "unknown launcher host");
  }
}

namespace {

void setLauncherHeaders(http::Exchange& ex, const Settings& settings) {
  auto& h = ex.responseHeaders();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", launcherContentSecurityPolicy(settings));
}

asio::awaitable<void> servePageFile(http::Exchange& ex, const http::PageFiles& assets) {
  const auto method = ex.header().method();
  if (method != beast::http::verb::get && method != beast::http::verb::head) {
    ex.responseHeaders().set(beast::http::field::allow, "GET, HEAD");
    co_await http::replyText(ex, beast::http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  std::string_view name = ex.path();
  // Only one slash is dropped: "/" becomes empty and then index.html, while "/js/app.js" becomes
  // "js/app.js".
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  // A name with two dots in a row anywhere never reaches the lookup, so "a..b.js" is a 404 as
  // well.
  const auto file = name.find("..") == std::string_view::npos ? assets.find(name) : std::nullopt;
  if (!file) {
    co_await http::replyText(ex, beast::http::status::not_found, "404 page not found");
    co_return;
  }
  ex.responseHeaders().set(beast::http::field::content_type, contentType(name));
  // The index page is never stored, so each load fetches the current one; other files may be
  // cached but must be revalidated before reuse.
  ex.responseHeaders().set(beast::http::field::cache_control, name == "index.html" ? "no-store" : "no-cache");
  co_await ex.reply(beast::http::status::ok, std::string(*file));
}

asio::awaitable<void> answerSessionMissing(http::Exchange& ex) {
  ex.responseHeaders().set(beast::http::field::content_type, "text/html; charset=utf-8");
  ex.responseHeaders().set(beast::http::field::cache_control, "no-store");
  co_await ex.reply(beast::http::status::service_unavailable, std::string(kSessionMissingPage));
}

// The page of a session origin that refuses a request.
asio::awaitable<void> refuse(http::Exchange& ex, std::string_view text) {
  ex.responseHeaders().set(beast::http::field::cache_control, "no-store");
  ex.responseHeaders().set("Referrer-Policy", "no-referrer");
  co_await http::replyText(ex, beast::http::status::forbidden, text);
}

asio::awaitable<void> serveRemoteEntry(http::Exchange& ex, ConnectionManager& connections,
                                       const ActiveConnection& session) {
  const std::string& serverId = session.server.id;
  const auto method = ex.header().method();
  if (method != beast::http::verb::get && method != beast::http::verb::head) {
    ex.responseHeaders().set(beast::http::field::allow, "GET, HEAD");
    co_await http::replyText(ex, beast::http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  // The ticket is redeemed before anything else is answered; without a key no cookie is set and no
  // redirect is sent.
  const auto key = connections.redeemEntry(serverId, http::firstQueryValue(ex.rawQuery(), "ticket"));
  if (!key) {
    co_await refuse(ex, "session access denied");
    co_return;
  }
  const std::string next = entryRedirectTarget(http::firstQueryValue(ex.rawQuery(), "next"), session.server.adminPath);
  // With no Domain attribute the browser returns the cookie to this session host only, and
  // HttpOnly keeps it from page scripts. Path=/ covers all proxied paths, and without an expiry it
  // ends with the browser session.
  ex.responseHeaders().set(beast::http::field::set_cookie,
                           std::string(kSessionAccessCookie) + "=" + *key + "; Path=/; HttpOnly; SameSite=Strict");
  ex.responseHeaders().set(beast::http::field::location, next);
  ex.responseHeaders().set(beast::http::field::cache_control, "no-store");
  ex.responseHeaders().set("Referrer-Policy", "no-referrer");
  // The redirect moves the browser off the URL that carries the ticket; the next request brings
  // the cookie, which serveRemote compares with the session's access key.
  co_await ex.reply(beast::http::status::found, std::string());
}

asio::awaitable<void> serveRemoteClientStateReset(http::Exchange& ex, const Settings& settings) {
  const auto origin = launcherOriginForRequest(ex, settings);
  if (!origin) {
    co_await http::replyText(ex, beast::http::status::forbidden, "origin is not allowed");
    co_return;
  }
  auto& h = ex.responseHeaders();
  // The exact origin is echoed because browsers reject a wildcard on requests with credentials.
  // Vary below keeps a cache from reusing the reply for another origin.
  h.set("Access-Control-Allow-Origin", *origin);
  h.set("Access-Control-Allow-Credentials", "true");
  h.set("Access-Control-Allow-Methods", "POST");
  h.set("Access-Control-Allow-Headers", "Accept");
  h.set("Access-Control-Max-Age", "600");
  h.set("Vary", "Origin");
  const auto method = ex.header().method();
  // The preflight gets only the CORS headers, which the browser may keep for 600 seconds, ten
  // minutes; the cache is cleared by the POST alone.
  if (method == beast::http::verb::options) {
    co_await ex.reply(beast::http::status::no_content, std::string());
  } else if (method == beast::http::verb::post) {
    h.set(beast::http::field::cache_control, "no-store");
    h.set("Pragma", "no-cache");
    // The inner quotes are part of the header's syntax. Naming only the cache leaves cookies in
    // place, so the access cookie survives a reset.
    h.set("Clear-Site-Data", "\"cache\"");
    h.set("X-Tavix-Client-State-Reset", "applied");
    co_await ex.reply(beast::http::status::no_content, std::string());
  } else {
    h.set(beast::http::field::allow, "POST");
    co_await http::replyText(ex, beast::http::status::method_not_allowed, "method not allowed");
  }
}

}  // namespace

asio::awaitable<void> HostDispatch::serveMain(http::Exchange& ex) {
  // Set before dispatching, so API replies and the 404 and 405 answers start out with these
  // headers too.
  setLauncherHeaders(ex, parts_.settings);
  if (base::startsWith(ex.path(), "/api/")) {
    co_await parts_.api.serve(ex);
    co_return;
  }
  co_await servePageFile(ex, parts_.assets);
}

asio::awaitable<void> HostDispatch::serveRemote(http::Exchange& ex, std::string serverId) {
  if (serverId.empty()) {
    co_await http::replyText(ex, beast::http::status::bad_request, "invalid server host");
    co_return;
  }
  auto session = parts_.connections.gateFor(serverId);
  if (!session) {
    co_await answerSessionMissing(ex);
    co_return;
  }
  // Handled ahead of the request policy because the call comes from the launcher's origin, not
  // from the session's own pages; it checks that origin itself.
  if (ex.path() == "/.tavix/reset-client-state") {
    co_await serveRemoteClientStateReset(ex, parts_.settings);
    co_return;
  }
  // The remote UI runs with the user's credentials: only the launcher's own
  // pages, unlocked, holding this session's capability get through, and
  // scripted requests only from the session's own pages.
  if (const auto refusal =
          sessionRequestRefusal(ex, parts_.connections.remoteOrigin(serverId), parts_.settings.parentHost);
      !refusal.empty()) {
    co_await refuse(ex, refusal);
    co_return;
  }
  // Tested on each request, so locking the launcher also stops new requests to a session opened
  // earlier.
  if (!parts_.launcher.isUnlocked()) {
    co_await refuse(ex, "launcher is locked");
    co_return;
  }
  // This must precede the cookie check: the entry is what hands out the cookie, so a first visit
  // has none yet.
  if (ex.path() == kSessionEntryPath) {
    // The entry also needs the server's admin path: the whole record.
    if (const auto full = parts_.connections.activeFor(serverId)) {
      co_await serveRemoteEntry(ex, parts_.connections, *full);
    } else {
      co_await answerSessionMissing(ex);
    }
    co_return;
  }
  // Any access cookie that matches counts: a sibling page can plant others
  // of the same name that the browser sends first.
  const auto keys = http::cookies(ex, kSessionAccessCookie);
  // With no cookie at all none_of is true, so the request is refused.
  if (std::none_of(keys.begin(), keys.end(),
                   [&](const std::string& k) { return base::secureEqual(k, session->accessKey); })) {
    co_await refuse(ex, "session access denied");
    co_return;
  }
  // A session can pass the gate without a proxy to forward to; that is answered with 502 instead
  // of dereferencing null.
  if (!session->proxy) {
    co_await http::replyText(ex, beast::http::status::bad_gateway, "remote session has no proxy");
    co_return;
  }
  co_await session->proxy->serve(ex);
}

}  // namespace tavix::gateway
