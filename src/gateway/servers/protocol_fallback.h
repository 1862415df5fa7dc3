// One more try on the other scheme when a sign-in attempt looks like plain
// HTTP and TLS talking past each other (an address typed "http://" for a
// port that speaks TLS).
//
// The retry only ever goes up, from http to https. A server reached over
// https -- typed so, upgraded earlier, or pinned -- is never retried over
// plain http: whoever can break its TLS connection could otherwise make the
// launcher send the password in clear.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "model/records.h"
#include "route/dialer.h"

namespace tavix::gateway {

// Whether a failed attempt is worth one more try on the other scheme.
bool shouldTryProtocolFallback(const base::Error& err, route::Deadline deadline);
// The record on https, for an address target typed with an explicit
// "http://" scheme; none otherwise.
std::optional<model::Server> alternateProtocolCandidate(const model::Server& record);
// The trimmed text holds "://".
bool hasExplicitScheme(std::string_view address);

}  // namespace tavix::gateway
