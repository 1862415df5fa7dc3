// The terminal and file services of a remote instance, passed through for
// the page: the page calls the launcher, the launcher calls the remote with
// the signed-in session's credentials and streams the answer back with the
// remote's status and body. The page never holds the remote's credentials.
//
// Only the remote paths a route names are reachable: a sub-route with a
// dot segment or an escaped slash, backslash or dot is refused before
// anything goes out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/workspace/connection_manager.h"
#include "gateway/workspace/proxy/proxy_upstream.h"
#include "http/exchange.h"

namespace tavix::linkclient {
class Client;
}

namespace tavix::gateway {

// Marks every answer that came from the remote, so the page can tell a
// remote "locked" or "not_found" from the launcher's own.
inline constexpr std::string_view kPassThroughHeader = "X-Tavix-Pass-Through";
inline constexpr int kPassThroughRedirects = 4;

// Appends every value of every header but the hop-by-hop ones.
void copyHeaders(beast::http::fields& to, const beast::http::fields& from);

// The remote's answer is shown on the launcher's own origin, so it must
// never act as a page, script or style there, nor steer the browser.
//
// The policy a pass-through answer carries beside the launcher's own: a
// document navigated to it runs in an opaque origin and loads nothing.
inline constexpr std::string_view kPassThroughPolicy = "sandbox; default-src 'none'";
// Appends the headers of a remote answer that describe its body and its
// caching (type, disposition, ranges, validators); every other header
// (cookies, CORS, policies, refresh, links, authentication challenges, ...)
// stays behind.
void copyPassThroughAnswerHeaders(beast::http::fields& to, const beast::http::fields& from);

// The part of the raw request path after its first `skipSegments` segments
// (the leading empty one counted), when it is a plain sub-route: no "." or
// ".." segment, no backslash, no escaped slash, backslash or dot, and the
// same as `decoded` once decoded. Otherwise none.
std::optional<std::string> plainSubRoute(std::string_view rawTarget, size_t skipSegments, std::string_view decoded);

// The remote file operations the page may call.
bool isPassedFileOperation(std::string_view operation);

class RemotePassThrough {
 public:
  // `appOrigin` tells the launcher page's origin when an answer is cleaned.
  RemotePassThrough(ConnectionManager& connections, std::function<std::string()> appOrigin);

  // One call of the page passed to the remote's `remotePath` (below the
  // admin path) with the page's method, query, headers and body.
  asio::awaitable<void> serve(http::Exchange& ex, const std::string& serverId, std::string remotePath);

  // Lets go of every kept connection (shutdown: their idle timers would
  // otherwise keep the io_context running).
  void closeAll();

 private:
  // The kept-alive connections to a session's remote, for as long as the
  // session's client lives.
  std::shared_ptr<ProxyUpstream> upstreamFor(const std::shared_ptr<linkclient::Client>& client);

  ConnectionManager& connections_;
  std::function<std::string()> appOrigin_;
  std::mutex mu_;
  struct Kept {
    std::weak_ptr<linkclient::Client> client;
    std::shared_ptr<ProxyUpstream> upstream;
  };
  std::map<const linkclient::Client*, Kept> upstreams_;
};

}  // namespace tavix::gateway
