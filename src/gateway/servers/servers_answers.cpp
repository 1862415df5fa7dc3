/*
 * Turns an error of the servers area into one HTTP answer. writeFailure first offers the error to
 * writeTLSTrustError, which answers certificate errors with a question the user can decide on.
 * Other errors go through serversAnswerFor, which looks their kind up in a fixed table and falls
 * back to the answer the caller passed in.
 */
#include "gateway/servers/servers_answers.h"

#include <iterator>

#include "gateway/servers/servers_errors.h"
#include "gateway/servers/tls_trust.h"
#include "gateway/workspace/connection_manager.h"
#include "linkclient/tls_check.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// Pairs each error kind with its status and code. Bad input gets 400, failures while reaching or
// signing in to the remote server mostly 502, and failures of local storage and secrets 500. A new
// error kind needs a row here, or writeFailure answers it as internal_error.
constexpr http::FailureAnswer kServersAnswers[] = {
    {&kErrInvalidServer, beast::http::status::bad_request, "invalid_server"},
    {&kErrInvalidAddress, beast::http::status::bad_request, "invalid_address"},
    {&kErrPasswordRequired, beast::http::status::bad_request, "password_required"},
    {&kErrProxyConfigFailed, beast::http::status::bad_request, "proxy_config_failed"},
    {&kErrLoginRejected, beast::http::status::unauthorized, "login_rejected"},
    {&kErrServerGone, beast::http::status::not_found, "server_not_found"},
    {&errSessionCapacity, beast::http::status::conflict, "session_capacity"},
    {&kErrResolveFailed, beast::http::status::bad_gateway, "resolve_failed"},
    {&kErrCertificateFailed, beast::http::status::bad_gateway, "certificate_failed"},
    {&kErrProbeFailed, beast::http::status::bad_gateway, "probe_failed"},
    {&kErrLoginFailed, beast::http::status::bad_gateway, "login_failed"},
    {&kErrInvalidManagementURL, beast::http::status::internal_server_error, "invalid_management_url"},
    {&kErrStoreFailed, beast::http::status::internal_server_error, "store_failed"},
    {&kErrProxySecretFailed, beast::http::status::internal_server_error, "proxy_secret_failed"},
    {&kErrCredentialFailed, beast::http::status::internal_server_error, "credential_failed"},
};

}  // namespace

http::ApiFailure serversAnswerFor(const base::Error& err, const http::FailureAnswer& otherwise) {
  return http::answerFor(err, kServersAnswers, otherwise);
}

asio::awaitable<void> writeFailure(http::Exchange& ex, const base::Error& err) {
  const bool asked = co_await writeTLSTrustError(ex, err);
  // The question is already the complete response, so a second write must not follow.
  if (asked) co_return;
  const http::ApiFailure failure = serversAnswerFor(err, kUnexpectedServersFailure);
  co_await http::writeError(ex, failure.status, failure.code, failure.message);
}

asio::awaitable<bool> writeTLSTrustError(http::Exchange& ex, const base::Error& err) {
  const auto* cert = linkclient::asCertificateError(err);
  if (cert == nullptr) co_return false;
  // Only a mismatch code gets the mismatch text; other certificate codes share the untrusted one.
  // The code itself goes out unchanged as the answer's code, beside the details needed to decide.
  const std::string_view message = cert->code == linkclient::kCertMismatch ? kTLSMismatchMessage : kTLSUntrustedMessage;
  co_await http::writeErrorDetail(ex, beast::http::status::conflict, cert->code, message, tlsTrustDetail(*cert));
  co_return true;
}

}  // namespace tavix::gateway
