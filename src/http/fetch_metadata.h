// What the browser says about who started a request (Fetch Metadata).
#pragma once

#include "http/exchange.h"

namespace tavix::http {

// Whether the browser says another origin of this site or another site
// started the request ("Sec-Fetch-Site" "same-site" or "cross-site" on any
// of its lines). Every session origin is the same site as the application
// host, so a link or script in a remote page would otherwise reach the
// launcher with its cookie. A request without the header says nothing.
bool startedByAnotherOrigin(const Exchange& ex);

// Whether the request's "Sec-Fetch-Dest" says the browser would run or
// apply the answer: a script, style, worker or worklet, or an XSLT sheet.
bool loadsAsCode(const Exchange& ex);

}  // namespace tavix::http
