// The remote's answer made fit for the local origin inside the launcher's
// frame: framing and transport-security headers, the content-security
// policy, redirects, cookies and the browser cache.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace tavix::gateway {

// A location that parses with a scheme, whose scheme and host (with port)
// equal the target origin's without regard to case, becomes the local
// origin followed by its escaped path and, when its query is not empty, "?"
// and the query (the fragment is dropped). Any other location stays.
std::string rewriteRedirect(std::string_view location, std::string_view targetOrigin, std::string_view localOrigin);

// Drops the headers of the remote's connection and the body framing (the
// proxy frames the answer itself). A 101 answer keeps "Upgrade".
void removeProxyHopHeaders(boost::beast::http::fields& header, bool upgrade);

// Cleans one answer of the remote for the local origin: no "X-Frame-Options"
// and "Strict-Transport-Security"; every content-security policy cleaned,
// framing allowed to `appOrigin` only; "Location" moved onto the local
// origin; cookies renamed and relaxed for plain HTTP; no "Clear-Site-Data";
// and "Referrer-Policy: no-referrer", so the local origin's addresses never
// reach third parties.
void sanitizeProxyResponse(boost::beast::http::fields& header, std::string_view targetOrigin,
                           std::string_view localOrigin, std::string_view appOrigin);

// The browser cache of proxied answers: never for pages and API answers;
// a day for static files, a year when the query carries a version ("v").
// Other statuses and methods on static paths keep the remote's headers.
void applyProxyCachePolicy(boost::beast::http::fields& header, std::string_view method, std::string_view decodedPath,
                           std::string_view rawQuery, unsigned status);

// Whether the remote lets a shared cache keep the answer: not when it says
// "no-store" or "private", nor when it sets cookies.
bool proxyAnswerMayBeShared(const boost::beast::http::fields& header);

}  // namespace tavix::gateway
