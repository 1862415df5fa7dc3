/*
 * Carries one request through its redirects in a loop. Each round copies the caller's headers
 * afresh, strips what may not go to this URL, adds the jar's cookies, makes one round trip and
 * stores the answer's cookies; then it hands the answer back or updates url, method and body for
 * the next hop. A null jar turns cookie handling off, while the transport must be set.
 */
#include "linkclient/http_client.h"

#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"

namespace tavix::linkclient {

namespace asio = boost::asio;

namespace {

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a redirect answer's body may hold before its connection is dropped
// rather than drained for reuse.
constexpr size_t kRedirectDrainBytes = 2048;

}  // namespace

std::string requestOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + base::toLowerAscii(method.substr(1));
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport, std::shared_ptr<CookieJar> jar, Options options)
    : transport_(std::move(transport)), jar_(std::move(jar)), options_(options) {}

asio::awaitable<base::Result<std::unique_ptr<Response>>> HttpClient::send(ClientRequest request,
                                                                          route::Deadline deadline) {
  // Taken once before the loop, so all hops share one limit; a fresh one per hop would let a
  // redirect chain multiply it.
  if (options_.overall.count() > 0) deadline = route::earlier(deadline, route::deadlineIn(options_.overall));
  // Names the request's own method: after a 303 turned a POST into a GET, errors still begin with
  // "Post".
  auto fail = [&](const std::string& url, const base::Error& cause) {
    return base::fail(base::Error::wrap(requestOp(request.method) + " " + base::quote(url) + ": ", cause));
  };
  auto parsed = parseHttpUrl(request.url);
  if (!parsed) co_return fail(request.url, parsed.error());
  HttpUrl url = std::move(*parsed);
  const std::string firstOrigin = url.origin();
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  bool bodyDropped = false;

  for (int redirects = 0;; ++redirects) {
    OutgoingRequest out{method, url, request.headers, body};
    // Compared with the first origin, not the previous hop, and on a new copy of the headers: on a
    // chain A, B, A the caller's credentials are left out for B and sent again on the return to A.
    if (url.origin() != firstOrigin) {
      for (auto f : {http::field::authorization, http::field::cookie, http::field::cookie2,
                     http::field::www_authenticate, http::field::proxy_authorization})
        out.headers.erase(f);
    }
    // request.headers still describes the old body, so these fields must go on each later hop too,
    // or the GET would announce bytes that never follow.
    if (bodyDropped) {
      out.headers.erase(http::field::content_type);
      out.headers.erase(http::field::content_length);
    }
    if (jar_) {
      const std::string jarCookies = jar_->cookieHeader(url);
      if (!jarCookies.empty()) {
        auto it = out.headers.find(http::field::cookie);
        if (it != out.headers.end() && !it->value().empty()) {
          out.headers.set(http::field::cookie, std::string(it->value()) + "; " + jarCookies);
        } else {
          out.headers.set(http::field::cookie, jarCookies);
        }
      }
    }

    auto r = co_await transport_->roundTrip(out, deadline);
    if (!r) co_return fail(url.text, r.error());
    std::unique_ptr<Response> resp = std::move(*r);
    // Stored before the redirect check, so that a cookie set by a redirect answer can already go
    // out with the next hop.
    if (jar_) {
      std::vector<std::string> lines;
      for (const auto& f : resp->headers())
        if (f.name() == http::field::set_cookie) lines.emplace_back(f.value());
      if (!lines.empty()) jar_->setCookies(url, lines);
    }
    const std::string_view location = resp->header(http::field::location);
    if (!isRedirect(resp->status()) || location.empty()) {
      resp->setDeadline(deadline);
      co_return resp;
    }

    auto next = resolveReference(url, location);
    if (!next) co_return fail(url.text, base::Error::wrap("failed to parse Location header: ", next.error()));
    // With maxRedirects 4, the fifth redirect arrives with redirects at 4, and 4 + 1 > 4 ends the
    // request.
    if (redirects + 1 > options_.maxRedirects)
      co_return fail(next->text, base::Error::msg(std::string(kTooManyRedirects)));
    if (url.secure() && !next->secure()) co_return fail(next->text, base::Error::msg(std::string(kInsecureRedirect)));
    // 307 and 308 send the same method and body again, and the body may be
    // a password: it goes nowhere but to the origin it was meant for.
    const bool resends =
        (resp->status() == 307 || resp->status() == 308) && (body.has_value() || (method != "GET" && method != "HEAD"));
    if (resends && next->origin() != firstOrigin)
      co_return fail(next->text, base::Error::msg(std::string(kCrossOriginResend)));

    // A short redirect body is drained so its connection can serve the next
    // hop; a long one is dropped with its connection.
    bool more = false;
    (void)co_await resp->readUpTo(kRedirectDrainBytes, &more, deadline);
    const unsigned status = resp->status();
    resp.reset();

    // HEAD stays HEAD. Once a POST has become a GET without body, a later 307 no longer counts as
    // a resend and may cross origins.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.reset();
      bodyDropped = true;
    }
    url = std::move(*next);
  }
}

}  // namespace tavix::linkclient
