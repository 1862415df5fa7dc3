// The remote HTTP client: the pooled transport plus the cookie jar, the
// redirect rule and the overall time limit of a request.
//
// Redirects: at most maxRedirects are followed (one more fails with "too many
// redirects"); a redirect from https to http is refused; when a redirect
// leaves the first request's origin, the caller's "Authorization" and
// "Cookie" headers are not sent there (the jar adds what belongs to the new
// URL). 301, 302 and 303 turn any method other than GET and HEAD into a GET
// without body; a 307 or 308, which keep the method and body, is followed
// only within the first request's origin (scheme, host and port).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "linkclient/client_limits.h"
#include "linkclient/cookie_jar.h"
#include "linkclient/transport.h"

namespace tavix::linkclient {

inline constexpr std::string_view kTooManyRedirects = "too many redirects";
inline constexpr std::string_view kInsecureRedirect = "refusing redirect from https to http";
inline constexpr std::string_view kCrossOriginResend = "refusing to send the request again to another origin";

struct ClientRequest {
  std::string method;
  std::string url;
  http::fields headers;
  std::optional<std::string> body;
};

class HttpClient {
 public:
  struct Options {
    Millis overall{12000};  // zero: no overall limit
    int maxRedirects = 4;
  };

  HttpClient(std::shared_ptr<Transport> transport, std::shared_ptr<CookieJar> jar, Options options);

  // Sends the request, following redirects, storing cookies and adding the
  // jar's. The answer's body is read within the same overall limit. Failures
  // read like `Get "URL": cause`; the cause's payload stays reachable.
  boost::asio::awaitable<base::Result<std::unique_ptr<Response>>> send(ClientRequest request,
                                                                       route::Deadline deadline = {});

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<CookieJar>& jar() const { return jar_; }
  const Options& options() const { return options_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<CookieJar> jar_;
  Options options_;
};

// "Get", "Post": the operation word of request errors.
std::string requestOp(std::string_view method);

}  // namespace tavix::linkclient
