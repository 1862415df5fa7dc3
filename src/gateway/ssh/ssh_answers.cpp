/*
 * Turns a failed SSH operation into one HTTP reply. writeSSHFailure() takes the status and code
 * from the table by the error's kind, then picks the reply's shape: host-key facts, an empty
 * fingerprint, or no detail at all.
 */
#include "gateway/ssh/ssh_answers.h"

#include "gateway/ssh/ssh_errors.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "http/api_reply.h"
#include "sshclient/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;
using beast::http::status;

namespace {

// Rows refer to the kind objects by address, not by text. Two kinds share the code
// "ssh_secret_failed" and differ only in status: 400 for a refused secret, 500 for a store
// failure.
constexpr http::FailureAnswer kSSHAnswers[] = {
    {&kErrSSHEntryInvalid, status::bad_request, "invalid_ssh_entry"},
    {&kErrSSHSecretInvalid, status::bad_request, "invalid_ssh_secret"},
    {&kErrSSHEntryNotFound, status::not_found, "ssh_entry_not_found"},
    {&kErrSSHEntryInUse, status::conflict, "ssh_entry_in_use"},
    {&kErrSSHOrderInvalid, status::bad_request, "invalid_ssh_order"},
    {&kErrSSHStoreFailed, status::internal_server_error, "store_failed"},
    {&kErrSSHProxyConfig, status::bad_request, "proxy_config_failed"},
    {&kErrSSHRouteConfig, status::bad_request, "route_config_failed"},
    {&kErrSSHProxySecret, status::internal_server_error, "proxy_secret_failed"},
    {&kErrSSHSecretRefused, status::bad_request, "ssh_secret_failed"},
    {&kErrSSHSecretStore, status::internal_server_error, "ssh_secret_failed"},
    {&kErrSSHBastionSecretMissing, status::bad_request, "bastion_secret_missing"},
    {&kErrSSHFingerprintInvalid, status::bad_request, "invalid_fingerprint"},
    {&kErrSSHExpectedFingerprintMissing, status::bad_request, "missing_expected_fingerprint"},
    {&kErrSSHHostKeyUnknown, status::conflict, "host_key_unknown"},
    {&kErrSSHHostKeyMismatch, status::conflict, "host_key_mismatch"},
    {&kErrSSHBastionAuthFailed, status::unauthorized, "ssh_bastion_auth_failed"},
    {&kErrSSHAuthFailed, status::unauthorized, "ssh_auth_failed"},
    {&kErrSSHCapacity, status::conflict, "ssh_capacity"},
    {&kErrSSHConnectFailed, status::bad_gateway, "ssh_connect_failed"},
};
// Every failure of the area carries one of the kinds above.
constexpr http::FailureAnswer kSSHOtherwise{nullptr, status::internal_server_error, "ssh_failed"};

}  // namespace

// Both references are used across suspensions, so the exchange and the error must outlive the
// awaited call.
asio::awaitable<void> writeSSHFailure(http::Exchange& ex, const base::Error& err) {
  const http::ApiFailure f = http::answerFor(err, kSSHAnswers, kSSHOtherwise);
  // Tested by the facts inside the error, not by its kind, so unknown and changed keys share this
  // shape. The code still tells them apart: both answer 409, one with "host_key_unknown", the
  // other with "host_key_mismatch". hk points into err.
  if (const sshclient::HostKeyError* hk = sshclient::asHostKeyError(err)) {
    base::OrderedJson detail = base::OrderedJson::object();
    detail["entry_id"] = hk->entryId;
    detail["expected"] = hk->expected;
    detail["fingerprint"] = hk->fingerprint;
    detail["role"] = hk->role;
    co_await http::writeErrorDetail(ex, f.status, f.code, f.message, detail);
    co_return;
  }
  if (err.is(kErrSSHConnectFailed)) {
    // A failure that is no host-key question has no fingerprint to show.
    base::OrderedJson detail = base::OrderedJson::object();
    detail["fingerprint"] = "";
    co_await http::writeErrorDetail(ex, f.status, f.code, f.message, detail);
    co_return;
  }
  // Everything else goes without detail; refused credentials, for instance, answer 401 with
  // "ssh_auth_failed".
  co_await http::writeError(ex, f.status, f.code, f.message);
}

}  // namespace tavix::gateway
