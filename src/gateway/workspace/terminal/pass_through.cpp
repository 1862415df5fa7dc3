/*
 * Relays one call of the launcher's page to a connected remote and streams the answer back. serve
 * finds the session, takes the upstream kept for its client, builds a request in which the page's
 * identity headers give way to the session's credentials, follows same-origin redirects itself and
 * filters the answer's headers before streaming the body. It takes remotePath as given, so route
 * handlers narrow the path first with plainSubRoute and isPassedFileOperation. Calls share the map
 * of upstreams under mu_; the rest of a call's state lives in serve's coroutine frame, which the
 * lambdas and body sources refer to.
 */
#include "gateway/workspace/terminal/pass_through.h"

#include <charconv>
#include <cstring>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_page_watch.h"
#include "gateway/workspace/proxy/proxy_request.h"
#include "gateway/workspace/proxy/proxy_response.h"
#include "http/api_reply.h"
#include "http/fetch_metadata.h"
#include "http/request_headers.h"
#include "linkclient/client.h"

namespace tavix::gateway {

namespace {

constexpr size_t kPiece = 64 * 1024;

// Matched without regard to case. These describe a single connection; a copied Transfer-Encoding,
// for one, would contradict the framing chosen through UpstreamRequest::body.
constexpr std::string_view kHopByHop[] = {
    "Connection",        "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "Te", "Trailer",
    "Transfer-Encoding", "Upgrade"};

// Compared whole and case-sensitively: "upload" admits nothing below it, which is why
// "upload/batch" has its own entry.
constexpr std::string_view kFileOperations[] = {
    "list",     "stat",     "read",      "write",        "copy",         "move",         "mkdir",
    "touch",    "chmod",    "users",     "delete",       "rename",       "upload",       "extract",
    "compress", "download", "favorites", "upload/batch", "upload/check", "upload/finish"};

// What the page needs of a remote answer: its body's description and its
// caching. Hop-by-hop and framing headers are the launcher's own.
constexpr std::string_view kAnswerHeaders[] = {
    "Accept-Ranges", "Cache-Control", "Content-Disposition", "Content-Language", "Content-Range", "Content-Type",
    "ETag",          "Expires",       "Last-Modified",       "Pragma",           "Retry-After",   "Vary"};

bool hopByHop(std::string_view name) {
  for (const auto h : kHopByHop)
    if (base::equalFoldAscii(h, name)) return true;
  return false;
}

// Accepts only decimal digits that fill the whole trimmed text and fit 64 bits: " 12 " gives 12,
// while "", "-1", "12a" and 2^64 give none.
std::optional<uint64_t> parseLength(std::string_view text) {
  text = base::trimSpace(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit without an error, so "12a" would pass as 12 if `end`
  // were not compared.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// 304 is left out on purpose of the list's use: it answers a conditional request and has to reach
// the page as it is.
bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Escapes that would let a sub-route name another remote path once the
// remote decodes it: "/" "\" and ".".
bool hidesPathSyntax(std::string_view segment) {
  if (segment.find('\\') != std::string_view::npos) return true;
  for (size_t at = segment.find('%'); at != std::string_view::npos; at = segment.find('%', at + 1)) {
    // `at + 1` is at most the segment's size, so a trailing "%" yields an empty escape here and
    // substr does not throw.
    const std::string_view esc = segment.substr(at + 1, 2);
    if (base::equalFoldAscii(esc, "2f") || base::equalFoldAscii(esc, "5c") || base::equalFoldAscii(esc, "2e"))
      return true;
  }
  return false;
}

// Hands out a body the launcher already holds, piece by piece.
UpstreamBodySource heldBodySource(const std::string& body) {
  // The offset is shared so that copies of the source continue from one position. The body is held
  // by reference and must outlive the source.
  auto at = std::make_shared<size_t>(0);
  return [&body, at](asio::mutable_buffer b) -> asio::awaitable<base::Result<size_t>> {
    // Once everything is handed out n is 0, which marks the end: 100000 bytes read through a 64
    // KiB buffer come as 65536, 34464 and 0.
    const size_t n = std::min(b.size(), body.size() - *at);
    std::memcpy(b.data(), body.data() + *at, n);
    *at += n;
    co_return n;
  };
}

// Reads the next piece only after the last one is written, so a slow page slows the reading from
// the remote and one buffer is enough. A read of 0 bytes is the normal end.
asio::awaitable<base::Status> pumpAnswer(http::Exchange& ex, UpstreamResponse& res) {
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    auto n = co_await res.read(asio::buffer(piece.get(), kPiece));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::Status{};
    if (auto st = co_await ex.writeBody(asio::buffer(piece.get(), *n)); !st) co_return st;
  }
}

}  // namespace

void copyHeaders(beast::http::fields& to, const beast::http::fields& from) {
  for (const auto& f : from) {
    if (hopByHop(f.name_string())) continue;
    to.insert(f.name_string(), f.value());
  }
}

void copyPassThroughAnswerHeaders(beast::http::fields& to, const beast::http::fields& from) {
  for (const auto& f : from) {
    for (const auto name : kAnswerHeaders) {
      if (!base::equalFoldAscii(name, f.name_string())) continue;
      // insert, not set: two Vary fields of the remote both arrive.
      to.insert(f.name_string(), f.value());
      break;
    }
  }
}

// Checks the raw text because decoding loses the difference between "%2F" and "/". With five
// segments to skip, "/api/servers/7/files/read?path=x" loses its query, then "", "api", "servers",
// "7" and "files", and leaves "read".
std::optional<std::string> plainSubRoute(std::string_view rawTarget, size_t skipSegments, std::string_view decoded) {
  std::string_view path = rawTarget.substr(0, rawTarget.find('?'));
  for (size_t i = 0; i < skipSegments; ++i) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment == "." || segment == ".." || hidesPathSyntax(segment)) return std::nullopt;
    // Tested after the segment's checks, so the last segment is checked too.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The caller found `decoded` in its own way; a difference means the two disagree on where the
  // sub-route starts or what it says, and it is refused.
  if (decodeURLPath(path) != decoded) return std::nullopt;
  return std::string(path);
}

bool isPassedFileOperation(std::string_view operation) {
  for (const auto op : kFileOperations)
    if (op == operation) return true;
  return false;
}

// `connections` is kept by reference and must outlive this object. `appOrigin` may be empty;
// answers are then cleaned with an empty origin.
RemotePassThrough::RemotePassThrough(ConnectionManager& connections, std::function<std::string()> appOrigin)
    : connections_(connections), appOrigin_(std::move(appOrigin)) {}

// Null when the client has no transport or it cannot be cloned. The lock covers lookup and
// creation, so two calls for one client cannot build two upstreams.
std::shared_ptr<ProxyUpstream> RemotePassThrough::upstreamFor(const std::shared_ptr<linkclient::Client>& client) {
  std::lock_guard lock(mu_);
  std::erase_if(upstreams_, [](const auto& entry) { return entry.second.client.expired(); });
  // The key is a bare address, which a later client can be given after an earlier one is gone; the
  // weak pointer proves it is the same client.
  if (auto it = upstreams_.find(client.get()); it != upstreams_.end() && it->second.client.lock() == client)
    return it->second.upstream;
  const auto& base = client->httpClient() ? client->httpClient()->transport() : nullptr;
  if (!base) return nullptr;
  // Downloads and uploads take as long as they take: no limit on the wait
  // for an answer's head.
  auto transport = base->clone([](linkclient::Transport::Settings& s) { s.limits.responseHeader = {}; });
  if (!transport) return nullptr;
  UpstreamLimits limits;
  const auto& l = base->settings().limits;
  limits.maxIdle = l.maxIdlePerHost;
  limits.idleTimeout = l.idleTimeout;
  limits.maxHeaderBytes = l.maxHeaderBytes;
  auto upstream = std::make_shared<ProxyUpstream>(std::move(*transport), limits);
  upstreams_[client.get()] = Kept{client, upstream};
  return upstream;
}

// Swaps the map out under the lock and closes outside it, so mu_ is not held during closeIdle.
// Calls under way own their upstream through a shared pointer. Nothing bars a later serve from
// building a new one, so call this when no more calls will come.
void RemotePassThrough::closeAll() {
  std::map<const linkclient::Client*, Kept> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(upstreams_);
  }
  for (auto& [client, kept] : dropped) kept.upstream->closeIdle();
}

// Until beginStream, failures are answered with the launcher's own error, without
// kPassThroughHeader; afterwards the status is out and only the connection can be cut. serverId is
// a reference and must live until the coroutine ends.
asio::awaitable<void> RemotePassThrough::serve(http::Exchange& ex, const std::string& serverId,
                                               std::string remotePath) {
  if (http::loadsAsCode(ex)) {
    co_await http::writeError(ex, beast::http::status::forbidden, "pass_through_refused",
                              "remote content cannot be loaded as a script, style or worker");
    co_return;
  }
  auto session = connections_.activeFor(serverId);
  if (!session || !session->client) {
    co_await http::writeError(ex, beast::http::status::conflict, "server_not_connected",
                              "connect to this Tavix before using this feature");
    co_return;
  }
  // Own shared pointer: the client must survive the awaits below even if the session ends
  // meanwhile.
  const auto client = session->client;
  std::string target = client->adminURL(remotePath);
  if (!ex.rawQuery().empty()) target += "?" + ex.rawQuery();
  auto url = linkclient::parseHttpUrl(target);
  auto baseUrl = linkclient::parseHttpUrl(client->endpoint().baseUrl);
  if (!url || !baseUrl) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_request",
                              (url ? baseUrl.error() : url.error()).message());
    co_return;
  }
  auto upstream = upstreamFor(client);
  if (!upstream) {
    co_await http::writeError(ex, beast::http::status::bad_gateway, "remote_request_failed",
                              "remote session has no transport");
    co_return;
  }
  const std::string targetOrigin = baseUrl->scheme + "://" + baseUrl->hostPort;
  const bool bearer = client->usesBearerAuth();

  UpstreamRequest request;
  request.method = std::string(http::method(ex));
  request.url = std::move(*url);
  copyHeaders(request.headers, ex.header());
  // The page's cookies and authorization are meant for the launcher and must not reach the remote.
  // Content-Length goes because request.body and request.length describe the body.
  for (const auto name : {beast::http::field::host, beast::http::field::cookie, beast::http::field::authorization,
                          beast::http::field::origin, beast::http::field::referer, beast::http::field::content_length,
                          beast::http::field::expect})
    request.headers.erase(name);
  request.headers.set(beast::http::field::origin, targetOrigin);
  const auto& in = ex.header();
  // A capped body must be known to fit before the remote hears of it: a
  // body cut short at the cap would reach the remote as a truncated write.
  // A declared length says so at once; a chunked body is read whole first.
  std::optional<std::string> heldBody;
  if (!in[beast::http::field::transfer_encoding].empty()) {
    if (ex.body().limit()) {
      auto whole = co_await ex.body().read();
      if (!whole) {
        ex.closeAfterReply();
        co_await http::writeError(ex, beast::http::status::bad_request, "bad_request", whole.error().message());
        co_return;
      }
      heldBody = std::move(*whole);
      // An empty chunked body counts as none, so the wait below watches for the page leaving and a
      // 307 can still be followed.
      request.body = heldBody->empty() ? UpstreamRequest::Body::None : UpstreamRequest::Body::Length;
      request.length = heldBody->size();
    } else {
      request.body = UpstreamRequest::Body::Chunked;
    }
  } else if (auto n = parseLength(in[beast::http::field::content_length]); n && *n > 0) {
    // A body exactly at the cap passes. On refusal the unread body is still on the connection,
    // hence the close after the reply.
    if (ex.body().limit() && *n > *ex.body().limit()) {
      ex.closeAfterReply();
      co_await http::writeError(ex, beast::http::status::bad_request, "bad_request",
                                base::Error::of(http::kErrBodyTooLarge).message());
      co_return;
    }
    request.body = UpstreamRequest::Body::Length;
    request.length = *n;
  }
  // Runs before the first send and again after each followed redirect, since session cookies are
  // applied for r.url. The old Cookie is erased first so that none carries over.
  auto sign = [&](UpstreamRequest& r) {
    r.headers.erase(beast::http::field::cookie);
    if (bearer)
      r.headers.set(beast::http::field::authorization, "Bearer " + session->token);
    else
      client->applySessionCookies(r.url, r.headers);
  };
  sign(request);

  std::unique_ptr<UpstreamResponse> answer;
  // `redirects` counts those already followed: with a limit of 4 there are at most five sends, and
  // a fifth redirect to follow is an error.
  for (int redirects = 0;; ++redirects) {
    const bool hasBody = request.body != UpstreamRequest::Body::None;
    base::Result<std::unique_ptr<UpstreamResponse>> sent = base::failMsg("not sent");
    if (hasBody) {
      // A page that goes away ends its body, and with it the request.
      UpstreamBodySource source = [&ex](asio::mutable_buffer b) { return ex.body().readSome(b); };
      // The page's body was already read to its end, so the bytes come from heldBody, which this
      // frame keeps alive during send.
      if (heldBody) source = heldBodySource(*heldBody);
      sent = co_await upstream->send(request, std::move(source));
    } else {
      auto answered = co_await unlessPageLeaves(ex, upstream->send(request, UpstreamBodySource{}));
      // No value means that the page left, not that the remote failed, so there is nobody to send
      // an error to.
      if (!answered) {
        ex.closeAfterReply();
        co_return;
      }
      sent = std::move(*answered);
    }
    if (!sent) {
      // A body over the cap is the page's doing and gets a 400; other send failures get a 502.
      if (sent.error().is(http::kErrBodyTooLarge)) {
        ex.closeAfterReply();
        co_await http::writeError(ex, beast::http::status::bad_request, "bad_request", sent.error().message());
        co_return;
      }
      co_await http::writeError(ex, beast::http::status::bad_gateway, "remote_request_failed", sent.error().message());
      co_return;
    }
    answer = std::move(*sent);
    const unsigned status = answer->status();
    const std::string location(answer->headers()[beast::http::field::location]);
    if (!isRedirect(status) || location.empty()) break;
    // Followed only on the remote's own origin, where the session's
    // credentials belong, and only when no body would have to be sent again.
    auto next = linkclient::resolveReference(request.url, location);
    // A redirect not followed goes to the page with its status but without Location, which
    // kAnswerHeaders does not list, so the browser is not steered elsewhere.
    if (!next || next->origin() != request.url.origin()) break;
    const bool keepsMethod = status == 307 || status == 308;
    // 307 and 308 require the same method and body, and a streamed body is already spent.
    if (keepsMethod && hasBody) break;
    if (redirects + 1 > kPassThroughRedirects) {
      answer->abort();
      co_await http::writeError(ex, beast::http::status::bad_gateway, "remote_request_failed", "too many redirects");
      co_return;
    }
    answer->abort();
    answer.reset();
    // After 301, 302 or 303 a POST continues as a GET without a body, while HEAD stays HEAD.
    if (!keepsMethod) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      request.body = UpstreamRequest::Body::None;
      request.length = 0;
      request.headers.erase(beast::http::field::content_type);
    }
    request.url = std::move(*next);
    sign(request);
  }

  UpstreamResponse& res = *answer;
  const unsigned status = res.status();
  // An answer to HEAD has no body, yet its length tells the page what a GET would bring.
  const std::optional<uint64_t> length = res.hasBody() || request.method == "HEAD" ? res.contentLength() : std::nullopt;
  beast::http::fields header = std::move(res.mutableHeaders());
  removeProxyHopHeaders(header, false);
  sanitizeProxyResponse(header, targetOrigin, connections_.remoteOrigin(serverId), appOrigin_ ? appOrigin_() : "");
  auto& out = ex.responseHeaders();
  copyPassThroughAnswerHeaders(out, header);
  out.set("X-Content-Type-Options", "nosniff");
  // Inserted beside the launcher's own policy: browsers enforce every policy they receive, so a
  // second one can only restrict further.
  out.insert("Content-Security-Policy", kPassThroughPolicy);
  out.set(kPassThroughHeader, "1");

  if (auto st = co_await ex.beginStream(static_cast<beast::http::status>(status), length); !st) {
    res.abort();
    co_return;
  }
  if (res.hasBody()) {
    // Two layers: the outer value is missing when the page left, the inner status fails when a
    // read or write did. Closing the connection then tells the page that the body is incomplete.
    auto pumped = co_await unlessPageLeaves(ex, pumpAnswer(ex, res));
    if (!pumped || !*pumped) {
      // The page went away or the remote broke off: cut both.
      res.abort();
      ex.closeAfterReply();
      co_return;
    }
  }
  if (auto st = co_await ex.endStream(); !st) ex.closeAfterReply();
}

}  // namespace tavix::gateway
