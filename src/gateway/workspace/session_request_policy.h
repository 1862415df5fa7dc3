// Which requests a session origin lets through to its remote.
//
// Browsers treat every host under the launcher's parent name as one site,
// so a remote page on one session host can make credentialed requests to
// another session host: the access cookie is SameSite=Strict, which only
// keeps other sites out. A request that a page can script or that changes
// state (any method but GET and HEAD, and any GET or HEAD that is not a
// navigation: fetch, XHR, script, style and image loads) is therefore
// admitted only from the session's own origin. Navigations (the launcher's
// frame showing the session, the entry path, links inside the remote UI)
// may come from the launcher's own site. Other sites get nothing.
//
// The request's Origin is used where present, and Sec-Fetch-Site and
// Sec-Fetch-Mode where the browser sends them. A request without any of
// them (an older browser, a local program without the cookie) cannot be
// told apart and is not refused here.
#pragma once

#include <string_view>

#include "http/exchange.h"

namespace tavix::gateway {

// Why the request to the session whose origin is `sessionOrigin` ("http://
// s<id>.<parent>:<port>") is refused, or empty when it may go on.
std::string_view sessionRequestRefusal(const http::Exchange& ex, std::string_view sessionOrigin,
                                       std::string_view parentHost);

}  // namespace tavix::gateway
