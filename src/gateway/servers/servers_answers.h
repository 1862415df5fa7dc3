// How the servers API answers a failed operation: each error kind of the
// area has its status and code (servers_answers.cpp), the message is the
// error's own text, and a certificate question is asked with its details.
// Only the handlers (*_api.cpp) include this.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/api_reply.h"
#include "http/exchange.h"

namespace tavix::gateway {

// The services' failures each carry a kind of the table; this answers one
// that does not.
inline constexpr http::FailureAnswer kUnexpectedServersFailure{nullptr, beast::http::status::internal_server_error,
                                                               "internal_error"};

// The status, code and message the error is answered with; `otherwise`
// answers an error of none of the area's kinds.
http::ApiFailure serversAnswerFor(const base::Error& err, const http::FailureAnswer& otherwise);

// Writes the failure: the certificate question when the error carries one,
// else the plain error envelope.
boost::asio::awaitable<void> writeFailure(http::Exchange& ex, const base::Error& err);

// Writes the 409 question when the error is or wraps a CertificateError and
// answers true; otherwise writes nothing and answers false.
boost::asio::awaitable<bool> writeTLSTrustError(http::Exchange& ex, const base::Error& err);

}  // namespace tavix::gateway
