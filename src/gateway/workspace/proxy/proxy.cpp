/*
 * Forwards each request of a remote session to the remote instance and hands the answer back to
 * the page with rewritten headers. serve first tries the static file cache, then sends the request
 * upstream and picks one way to answer: tunnel, headers only, HTML with an injected script,
 * cacheable file, small whole answer or stream. finishHeaders must run once the way is chosen and
 * before any header goes to the page, while cache entries keep the headers as they were before it.
 * A failure before the answer begins becomes an error page; a later one can only cut the
 * connection.
 */
#include "gateway/workspace/proxy/proxy.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>

#include "base/text.h"
#include "gateway/workspace/proxy/proxy_body.h"
#include "gateway/workspace/proxy/proxy_cookies.h"
#include "gateway/workspace/proxy/proxy_csp.h"
#include "gateway/workspace/proxy/proxy_html.h"
#include "gateway/workspace/proxy/proxy_page_watch.h"
#include "gateway/workspace/proxy/proxy_request.h"
#include "gateway/workspace/proxy/proxy_response.h"
#include "http/request_headers.h"
#include "http/websocket_pump.h"
#include "linkclient/client.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

constexpr size_t kProxyPiece = 64 * 1024;
// An answer this small that has arrived whole goes out in one write.
constexpr uint64_t kSmallAnswer = 64 * 1024;

// Copies the body in pieces of at most 64 KiB, so memory use does not grow with its length. A read
// of 0 bytes is the normal end. The result does not tell a failed read from a failed write, so the
// caller has to cut both sides on any error.
asio::awaitable<base::Status> pumpBody(http::Exchange& ex, ProxyBodyReader& reader) {
  const auto piece = std::make_unique_for_overwrite<char[]>(kProxyPiece);
  for (;;) {
    auto n = co_await reader.read(asio::buffer(piece.get(), kProxyPiece));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::Status{};
    if (auto st = co_await ex.writeBody(asio::buffer(piece.get(), *n)); !st) co_return st;
  }
}

// Matches only a lone "gzip" value, in any case and with spaces around it. A list such as "gzip,
// br" does not match, and such a body is passed on still encoded.
bool isGzip(const beast::http::fields& header) {
  auto it = header.find(beast::http::field::content_encoding);
  return it != header.end() && base::equalFoldAscii(base::trimSpace(it->value()), "gzip");
}

// Accepts a whole decimal number and nothing else: " 42 " gives 42, while "42x" stops early at the
// "x" and gives nullopt. Empty text, a sign and a value beyond 64 bits give nullopt too.
std::optional<uint64_t> parseProxyLength(std::string_view text) {
  text = base::trimSpace(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Asks the remote again for a stale cache entry: the request as it first
// went out, without body and without conditions, so the answer is a whole
// one that can be stored.
asio::awaitable<std::optional<StaticAnswer>> refetchStatic(std::shared_ptr<ProxyUpstream> upstream,
                                                           UpstreamRequest request, bool askedGzip) {
  // An empty source, as the request kept for a refresh has no body: serve looks in the cache only
  // for requests that passed cacheableStaticRequest.
  UpstreamBodySource none;
  auto sent = co_await upstream->send(request, std::move(none));
  if (!sent) co_return std::nullopt;
  auto& res = **sent;
  // Read from the untouched response headers, before the copy below loses its Content-Encoding.
  // The entry is stored inflated, so that header must not stay with it.
  const bool inflate = askedGzip && res.hasBody() && isGzip(res.headers());
  StaticAnswer answer;
  answer.status = res.status();
  answer.header = res.headers();
  removeProxyHopHeaders(answer.header, false);
  if (inflate) answer.header.erase(beast::http::field::content_encoding);
  // The declared length counts compressed bytes and says nothing about the inflated size, so an
  // inflated answer is judged as one of unknown length.
  const auto declared = inflate ? std::nullopt : res.contentLength();
  // The head alone can rule an answer out. Aborting here avoids reading a body that nobody will
  // use.
  if (!cacheableStaticAnswerHead(answer.status, answer.header, res.hasBody(), declared) ||
      !proxyAnswerMayBeShared(answer.header)) {
    res.abort();
    co_return std::nullopt;
  }
  ProxyBodyReader reader(res, inflate);
  bool more = false;
  auto body = co_await reader.readUpTo(static_cast<size_t>(kStaticCacheMaxBody), &more);
  // A body that breaks off or goes past the cache's limit gives no entry at all, so a truncated
  // file is never returned for storing.
  if (!body || more) {
    res.abort();
    co_return std::nullopt;
  }
  answer.body = std::move(*body);
  co_return answer;
}

// Holds what all requests of one session share. The answer helpers are const and keep their state
// in their own coroutine frames; the one member that changes while requests run is remoteCookies_,
// which has its own lock.
class SessionProxy final : public RemoteHandler {
 public:
  // Members are initialised in the order they are declared, and ns_ tests cache_, not the option
  // that was moved from. cache_ therefore has to stay declared before ns_.
  SessionProxy(const ActiveConnection& session, ProxyTarget target, ProxyOptions options,
               std::shared_ptr<ProxyUpstream> upstream)
      : client_(session.client),
        token_(session.token),
        serverName_(session.server.name),
        target_(std::move(target)),
        localOrigin_(std::move(options.localOrigin)),
        appOrigin_(std::move(options.appOrigin)),
        cache_(std::move(options.staticCache)),
        ns_(cache_ ? sessionStaticCacheNamespace(session.server.id, session.remoteVersion) : std::string()),
        random_(options.random ? std::move(options.random) : std::make_shared<base::SystemRandom>()),
        upstream_(std::move(upstream)) {}

  asio::awaitable<void> serve(http::Exchange& ex) override;

 private:
  // Response rewriting shared by every answer.
  void finishHeaders(beast::http::fields& header, std::string_view method, std::string_view decodedPath,
                     std::string_view rawQuery, unsigned status, bool upgrade) const {
    // Repeating this step is harmless for callers that have already removed these headers. Cache
    // hits and upgrades rely on it being here.
    removeProxyHopHeaders(header, upgrade);
    sanitizeProxyResponse(header, target_.origin, localOrigin_, appOrigin_);
    // Noted after the rewrite, because the page sends back the renamed form. A remote's
    // "__Host-sid" is remembered as "tavix_host_sid", which is the name restoreProxyCookies looks
    // up later.
    remoteCookies_.noteSetCookies(header);
    applyProxyCachePolicy(header, method, decodedPath, rawQuery, status);
  }

  asio::awaitable<void> answerError(http::Exchange& ex, std::string error) const;
  asio::awaitable<void> answerWhole(http::Exchange& ex, unsigned status, beast::http::fields header,
                                    std::string body) const;
  // A cache hit, its body sent from the entry's file.
  asio::awaitable<void> answerFile(http::Exchange& ex, unsigned status, beast::http::fields header,
                                   const StaticCacheFileHit& hit) const;
  // Like answerWhole, for a body that stays the caller's.
  asio::awaitable<void> answerBuffered(http::Exchange& ex, unsigned status, beast::http::fields header,
                                       const std::string& body) const;
  // Streams the answer: `prefix` (bytes already read) first, then the rest.
  asio::awaitable<void> answerStream(http::Exchange& ex, UpstreamResponse& res, ProxyBodyReader& reader,
                                     unsigned status, beast::http::fields header, std::optional<uint64_t> length,
                                     std::string prefix) const;
  asio::awaitable<void> answerHTML(http::Exchange& ex, UpstreamResponse& res, ProxyBodyReader& reader, unsigned status,
                                   beast::http::fields header, std::optional<uint64_t> length) const;

  std::shared_ptr<linkclient::Client> client_;
  std::string token_;
  std::string serverName_;
  ProxyTarget target_;
  std::string localOrigin_;
  std::string appOrigin_;
  std::shared_ptr<StaticAssetCache> cache_;
  // Empty when there is no cache or the remote's version is blank; serve then skips the cache for
  // both lookup and storing.
  std::string ns_;
  std::shared_ptr<base::RandomSource> random_;
  std::shared_ptr<ProxyUpstream> upstream_;
  // Which of the page's cookies go on to the remote.
  mutable SessionCookieNames remoteCookies_;
};

// Turns a failure into a 502 page naming the server. It can be called at any stage, since it
// checks first whether a status line is already on its way.
asio::awaitable<void> SessionProxy::answerError(http::Exchange& ex, std::string error) const {
  if (ex.responded()) {
    // The answer had begun: only a cut connection tells the page.
    ex.closeAfterReply();
    co_return;
  }
  auto& h = ex.responseHeaders();
  // Drops whatever was set for the answer that failed, so none of its headers describe the error
  // page.
  h.clear();
  h.set(beast::http::field::content_type, "text/html; charset=utf-8");
  h.set(beast::http::field::cache_control, "no-store");
  h.set("Referrer-Policy", "no-referrer");
  co_await ex.reply(beast::http::status::bad_gateway, proxyErrorPage(serverName_, error));
}

asio::awaitable<void> SessionProxy::answerWhole(http::Exchange& ex, unsigned status, beast::http::fields header,
                                                std::string body) const {
  ex.responseHeaders() = std::move(header);
  co_await ex.reply(static_cast<beast::http::status>(status), std::move(body));
}

// The hit owns the open file and is passed by reference, so the caller has to keep it alive until
// this coroutine is done. serve does so by awaiting it directly.
asio::awaitable<void> SessionProxy::answerFile(http::Exchange& ex, unsigned status, beast::http::fields header,
                                               const StaticCacheFileHit& hit) const {
  ex.responseHeaders() = std::move(header);
  if (auto st = co_await ex.beginStream(static_cast<beast::http::status>(status), hit.bodySize); !st) co_return;
  if (auto st = co_await ex.writeFile(hit.file.get(), hit.bodyOffset, hit.bodySize); !st) co_return;
  // An end that fails leaves the framing of the connection in doubt, so it is not kept for another
  // request.
  if (auto st = co_await ex.endStream(); !st) ex.closeAfterReply();
}

asio::awaitable<void> SessionProxy::answerBuffered(http::Exchange& ex, unsigned status, beast::http::fields header,
                                                   const std::string& body) const {
  ex.responseHeaders() = std::move(header);
  if (auto st = co_await ex.beginStream(static_cast<beast::http::status>(status), body.size()); !st) co_return;
  if (auto st = co_await ex.writeBody(asio::buffer(body)); !st) co_return;
  if (auto st = co_await ex.endStream(); !st) ex.closeAfterReply();
}

// The length, when given, covers the prefix and the rest together. With a declared length of 5 MiB
// and 4 MiB already read, the prefix supplies 4 MiB and the reader the last 1 MiB. A failure on
// the page's side aborts the remote response, whose body would otherwise be left half read.
asio::awaitable<void> SessionProxy::answerStream(http::Exchange& ex, UpstreamResponse& res, ProxyBodyReader& reader,
                                                 unsigned status, beast::http::fields header,
                                                 std::optional<uint64_t> length, std::string prefix) const {
  ex.responseHeaders() = std::move(header);
  if (auto st = co_await ex.beginStream(static_cast<beast::http::status>(status), length); !st) {
    res.abort();
    co_return;
  }
  if (!prefix.empty()) {
    if (auto st = co_await ex.writeBody(asio::buffer(prefix)); !st) {
      res.abort();
      co_return;
    }
    prefix = std::string();
  }
  // Two results are nested here: the outer one is empty when the page left, and the inner one is
  // the status of the copying itself. Both have to be good before the stream may be ended
  // properly, or a cut body would look complete.
  auto pumped = co_await unlessPageLeaves(ex, pumpBody(ex, reader));
  if (!pumped || !*pumped) {
    // The page went away or the remote broke off: cut both.
    res.abort();
    ex.closeAfterReply();
    co_return;
  }
  if (auto st = co_await ex.endStream(); !st) ex.closeAfterReply();
}

// Needs headers that finishHeaders has already been through, since the nonce is added to the
// policies as the page will receive them. The declared length is used only when the page turns out
// too large; after the injection the body is longer than the remote said.
asio::awaitable<void> SessionProxy::answerHTML(http::Exchange& ex, UpstreamResponse& res, ProxyBodyReader& reader,
                                               unsigned status, beast::http::fields header,
                                               std::optional<uint64_t> length) const {
  bool more = false;
  auto page = co_await reader.readUpTo(kMaxInjectedHTML, &more);
  if (!page) {
    res.abort();
    std::string failure = "read proxied HTML: " + page.error().message();
    co_await answerError(ex, std::move(failure));
    co_return;
  }
  if (more) {
    // Too large to hold: it goes out as it is, without the bootstrap.
    co_await answerStream(ex, res, reader, status, std::move(header), length, std::move(*page));
    co_return;
  }
  std::string nonce;
  // A nonce is made only when the policies would otherwise block the injected script. Otherwise
  // the element is built with an empty one. The same value must go into both the policies and the
  // element, and it is made anew for each page.
  if (policiesNeedNonce(header)) {
    auto made = workspaceReadyNonce(*random_);
    if (!made) {
      co_await answerError(ex, made.error().message());
      co_return;
    }
    nonce = std::move(*made);
    addNonceToPolicies(header, nonce);
  }
  std::string body = insertAfterOpeningBody(*page, workspaceBootstrapElement(nonce, target_.remoteHost));
  co_await answerWhole(ex, status, std::move(header), std::move(body));
}

// The order matters: the cache is asked before anything is sent, the upgrade is settled before the
// headers are taken over, and each kind of answer returns on its own. What reaches the end is
// streamed.
asio::awaitable<void> SessionProxy::serve(http::Exchange& ex) {
  auto url = proxyTargetURL(target_, http::target(ex));
  if (!url) {
    co_await answerError(ex, url.error().message());
    co_return;
  }
  const auto& in = ex.header();
  const bool upgrade = http::isWebSocketUpgrade(ex);
  const std::string method(http::method(ex));

  ProxyCredentials credentials;
  credentials.bearer = client_->usesBearerAuth();
  credentials.token = token_;
  // Without a bearer token the session is carried by the client's cookies, applied through this
  // callback. The raw pointer is good for as long as client_ holds the client.
  if (!credentials.bearer) {
    credentials.applyCookies = [client = client_.get()](const linkclient::HttpUrl& u, beast::http::fields& h) {
      client->applySessionCookies(u, h);
    };
  }
  ProxyRequestContext context;
  context.clientAddress = ex.clientAddress();
  // The launcher's own access cookie belongs to the local origin and must not reach the remote.
  context.dropCookie = kSessionAccessCookie;
  context.remoteCookies = &remoteCookies_;
  context.upgrade = upgrade;

  UpstreamRequest request;
  request.method = method;
  request.url = *url;
  bool askedGzip = false;
  request.headers = rewriteProxyRequestHeaders(in, target_, request.url, credentials, context, &askedGzip);
  // Chunked framing is looked at first, so a Content-Length beside it is not used.
  // "Content-Length: 0" leaves the request without a body, which also keeps it open to the cache
  // and to the watch on the page.
  if (!in[beast::http::field::transfer_encoding].empty()) {
    request.body = UpstreamRequest::Body::Chunked;
  } else if (auto n = parseProxyLength(in[beast::http::field::content_length]); n && *n > 0) {
    request.body = UpstreamRequest::Body::Length;
    request.length = *n;
  }
  const bool hasBody = request.body != UpstreamRequest::Body::None;
  const std::string decodedPath = decodeURLPath(request.url.path);

  // Static files from the disk cache.
  std::optional<std::string> cacheKey;
  // cacheKey stays empty unless the request passes all of these tests. The storing step further
  // down tests it again, so a request that was not looked up is not stored either.
  if (!upgrade && cache_ && !ns_.empty() && cacheableStaticRequest(method, decodedPath, in, hasBody)) {
    cacheKey = staticCacheKey(request.url.path, request.url.query);
    if (auto hit = cache_->open(ns_, *cacheKey)) {
      // A stale entry is still served at once; the refresh only replaces it for later requests, so
      // this page does not wait for the remote.
      if (hit->head.stale) {
        UpstreamRequest again = request;
        for (auto it = again.headers.begin(); it != again.headers.end();) {
          // With a header such as If-None-Match the remote could answer 304, which has no body to
          // store. erase returns the next element, so the loop must not advance a second time
          // after it.
          it = base::startsWith(base::toLowerAscii(it->name_string()), "if-") ? again.headers.erase(it) : std::next(it);
        }
        // Built apart from any co_await: g++ 12 mishandles temporaries in
        // expressions that suspend.
        const auto executor = co_await asio::this_coro::executor;
        // The fetch owns copies of the request and a share of the upstream, as it may run after
        // this request has ended. refetchStatic takes its arguments by value, so its frame does
        // not depend on this lambda either.
        StaticRefreshFetch fetch = [upstream = upstream_, again = std::move(again), askedGzip](auto) {
          return refetchStatic(upstream, again, askedGzip);
        };
        cache_->refresh(executor, ns_, *cacheKey, std::move(fetch));
      }
      beast::http::fields header = std::move(hit->head.header);
      // Entries hold the remote's headers without the session's rewriting, so a hit goes through
      // the same step as a fresh answer.
      finishHeaders(header, method, decodedPath, request.url.query, hit->head.status, false);
      co_await answerFile(ex, hit->head.status, std::move(header), *hit);
      co_return;
    }
  }

  UpstreamBodySource source;
  if (hasBody) source = [&ex](asio::mutable_buffer b) { return ex.body().readSome(b); };
  // Only a starting value, since a Result has to hold something; both branches below replace it.
  base::Result<std::unique_ptr<UpstreamResponse>> sent = base::failMsg("not sent");
  if (!hasBody) {
    // Waiting on the remote may take long (long polls): a page that goes
    // away meanwhile ends the remote request.
    auto answered = co_await unlessPageLeaves(ex, upstream_->send(request, source));
    if (!answered) {
      ex.closeAfterReply();
      co_return;
    }
    sent = std::move(*answered);
  } else {
    sent = co_await upstream_->send(request, source);
  }
  if (!sent) {
    co_await answerError(ex, sent.error().message());
    co_return;
  }
  auto& res = **sent;
  const unsigned status = res.status();

  // A remote that refuses the upgrade answers with another status, and that answer takes the
  // ordinary path below. On 101 detach hands the remote connection over to the tunnel, so res is
  // not used afterwards.
  if (upgrade && status == 101) {
    beast::http::fields header = res.headers();
    finishHeaders(header, method, decodedPath, request.url.query, status, true);
    co_await http::tunnelWebSocket(ex, header, res.detach());
    co_return;
  }

  // Has to be worked out before the next statement moves the headers out of res, as isGzip would
  // find nothing there later.
  const bool inflate = askedGzip && res.hasBody() && isGzip(res.headers());
  // Taken over, not copied: what is left to read needs only the parser.
  beast::http::fields header = std::move(res.mutableHeaders());
  removeProxyHopHeaders(header, false);
  if (inflate) header.erase(beast::http::field::content_encoding);
  const std::optional<uint64_t> length = inflate ? std::nullopt : res.contentLength();
  ProxyBodyReader reader(res, inflate);

  if (!res.hasBody()) {
    finishHeaders(header, method, decodedPath, request.url.query, status, false);
    // A HEAD answer tells the length of the body it leaves out.
    const auto announced = method == "HEAD" ? res.contentLength() : std::nullopt;
    co_await answerStream(ex, res, reader, status, std::move(header), announced, {});
    co_return;
  }

  // The script can only be inserted into plain text, so a page that still has a Content-Encoding
  // is left alone. A declared 5 MiB page is over the limit and is streamed right away; one of
  // unknown length goes to answerHTML, which finds out by reading.
  const bool html = method == "GET" && status >= 200 && status <= 299 &&
                    header.find(beast::http::field::content_encoding) == header.end() &&
                    isHTMLMediaType(header[beast::http::field::content_type]) &&
                    (!length || *length <= kMaxInjectedHTML);
  if (html) {
    finishHeaders(header, method, decodedPath, request.url.query, status, false);
    co_await answerHTML(ex, res, reader, status, std::move(header), length);
    co_return;
  }

  // Reached only after a cache miss, as a hit has returned above. The request was judged before
  // the lookup; here the answer's status, headers and length have to pass as well.
  if (cacheKey && cacheableStaticAnswerHead(status, header, true, length) && proxyAnswerMayBeShared(header)) {
    bool more = false;
    auto body = co_await reader.readUpTo(static_cast<size_t>(kStaticCacheMaxBody), &more);
    if (!body) {
      res.abort();
      std::string failure = "read cacheable static response: " + body.error().message();
      co_await answerError(ex, std::move(failure));
      co_return;
    }
    // The remote sent more than the cache accepts. What was read becomes the prefix of a stream,
    // and nothing is stored.
    if (more) {
      finishHeaders(header, method, decodedPath, request.url.query, status, false);
      co_await answerStream(ex, res, reader, status, std::move(header), length, std::move(*body));
      co_return;
    }
    // The page gets the answer first; the store (whose failure changes
    // nothing) then takes the body over, so it is never held twice.
    beast::http::fields stored = header;
    finishHeaders(header, method, decodedPath, request.url.query, status, false);
    co_await answerBuffered(ex, status, std::move(header), *body);
    StaticAnswer answer{status, std::move(stored), std::move(*body)};
    (void)co_await cache_->storeAsync(ns_, *cacheKey, std::move(answer));
    co_return;
  }

  finishHeaders(header, method, decodedPath, request.url.query, status, false);
  auto* conn = res.connection();
  // The connection's buffer holds bytes that arrived along with the head. With a length of 1200
  // and 1200 bytes buffered the body is read without waiting; with 900 buffered it is streamed. An
  // inflated or chunked answer has no length here and is streamed too.
  if (length && *length <= kSmallAnswer && conn && conn->buffer().size() >= *length) {
    // Already here whole: one write instead of a stream.
    bool more = false;
    auto body = co_await reader.readUpTo(static_cast<size_t>(*length), &more);
    if (body && !more) {
      co_await answerWhole(ex, status, std::move(header), std::move(*body));
      co_return;
    }
    std::string failure = body ? std::string("unexpected EOF") : body.error().message();
    co_await answerError(ex, std::move(failure));
    co_return;
  }
  co_await answerStream(ex, res, reader, status, std::move(header), length, {});
}

}  // namespace

// The zero byte keeps the two parts apart: version "1.2" with server "3x" and version "1.23" with
// server "x" would otherwise give the same material.
std::string sessionStaticCacheNamespace(std::string_view serverId, std::string_view remoteVersion) {
  const auto version = base::trimSpace(remoteVersion);
  if (version.empty()) return {};
  std::string material(version);
  material.push_back('\0');
  material += serverId;
  return newStaticCacheNamespace(material);
}

// Checks everything the proxy depends on before creating anything, so a failure leaves no
// half-built handler. The clone gives the proxy its own settings, and lifting the limit on it does
// not touch the API client's transport.
base::Result<std::shared_ptr<RemoteHandler>> buildProxy(const ActiveConnection& session, ProxyOptions options) {
  if (!session.client || !session.client->httpClient()) return base::failMsg("remote session has no client");
  auto target = parseProxyTarget(session.client->endpoint().baseUrl);
  if (!target) return base::fail(target.error());
  // This local does not get in the way of base::fail below: a name before "::" is looked up among
  // namespaces and types, not variables.
  const auto& base = session.client->httpClient()->transport();
  if (!base) return base::failMsg("remote session has no transport");
  // Long answers and upgraded websockets live as long as the remote keeps
  // them: no limit on the wait for an answer's head.
  auto transport = base->clone([](linkclient::Transport::Settings& s) { s.limits.responseHeader = {}; });
  if (!transport) return base::fail(transport.error());
  UpstreamLimits limits;
  // Given limits replace the defaults as a whole. Without them the pool takes the API client's
  // values, read from the original transport.
  if (options.limits) {
    limits = *options.limits;
  } else {
    const auto& l = base->settings().limits;
    limits.maxIdle = l.maxIdlePerHost;
    limits.idleTimeout = l.idleTimeout;
    limits.maxHeaderBytes = l.maxHeaderBytes;
  }
  auto upstream = std::make_shared<ProxyUpstream>(std::move(*transport), limits);
  return std::shared_ptr<RemoteHandler>(
      std::make_shared<SessionProxy>(session, std::move(*target), std::move(options), std::move(upstream)));
}

}  // namespace tavix::gateway
