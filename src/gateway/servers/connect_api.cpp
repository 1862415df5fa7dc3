// The connect and disconnect actions of one stored server: thin handlers
// over the area's sign-in.
#include "gateway/servers/servers_api.h"

#include <openssl/crypto.h>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "gateway/servers/servers_answers.h"
#include "gateway/servers/sign_in.h"
#include "http/api_reply.h"
#include "http/offload.h"
#include "linkclient/client.h"
#include "model/endpoint.h"

namespace tavix::gateway {

// The connect request: an optional typed password and the TLS confirmation.
struct ServerConnectInput {
  std::optional<std::string> password;
  std::optional<std::string> observedFingerprint;
  std::optional<std::string> expectedOrigin;
  std::optional<std::string> expectedFingerprint;
  std::optional<bool> replaceExisting;
  std::optional<std::string> tlsTrustTicket;
};

}  // namespace tavix::gateway

template <>
struct tavix::base::JsonSchema<tavix::gateway::ServerConnectInput> {
  using R = tavix::gateway::ServerConnectInput;
  static constexpr auto fields = std::make_tuple(
      field("password", &R::password), field("observed_fingerprint", &R::observedFingerprint),
      field("expected_origin", &R::expectedOrigin), field("expected_fingerprint", &R::expectedFingerprint),
      field("replace_existing", &R::replaceExisting), field("tls_trust_ticket", &R::tlsTrustTicket));
};

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// A sign-in that fails for any other reason.
constexpr http::FailureAnswer kConnectFailed{nullptr, beast::http::status::bad_gateway, "connect_failed"};

}  // namespace

asio::awaitable<void> apiConnectServer(ServersService& servers, http::Exchange& ex, model::Server stored) {
  // A live session on the same route answers at once, without the body and
  // without asking the remote.
  if (auto reply = co_await servers.signIn().reuseLiveSession(stored)) {
    co_await http::writeOK(ex, *reply);
    co_return;
  }

  auto body = co_await http::decodeBody<ServerConnectInput>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  TlsTrustInput trust;
  trust.observedFingerprint = body->observedFingerprint.value_or(std::string());
  trust.expectedOrigin = body->expectedOrigin.value_or(std::string());
  trust.expectedFingerprint = body->expectedFingerprint.value_or(std::string());
  trust.replaceExisting = body->replaceExisting.value_or(false);
  trust.ticket = body->tlsTrustTicket.value_or(std::string());
  std::string password = body->password.value_or(std::string());
  if (body->password) OPENSSL_cleanse(body->password->data(), body->password->size());

  auto session = co_await servers.signIn().ensureConnection(std::move(password), stored, std::move(trust),
                                                            route::deadlineIn(kConnectLimit));
  if (!session) {
    const base::Error& err = session.error();
    const bool asked = co_await writeTLSTrustError(ex, err);
    if (asked) co_return;
    // The remote's own reason of a rejection, and an earlier rejection on
    // record, are told apart before the kinds.
    if (std::string message = unauthorizedMessage(err); !message.empty()) {
      co_await http::writeError(ex, beast::http::status::unauthorized, "login_rejected", message);
    } else if (asSavedAuthError(err) != nullptr) {
      co_await http::writeError(ex, beast::http::status::conflict, "credential_rejected", err.message());
    } else {
      const http::ApiFailure failure = serversAnswerFor(err, kConnectFailed);
      co_await http::writeError(ex, failure.status, failure.code, failure.message);
    }
    co_return;
  }
  const base::OrderedJson reply = co_await servers.signIn().connectResponse(stored);
  co_await http::writeOK(ex, reply);
}

asio::awaitable<void> apiDisconnectServer(ServersService& servers, http::Exchange& ex, model::Server stored) {
  co_await servers.signIn().disconnect(stored.id);
  base::OrderedJson data = base::OrderedJson::object();
  data["disconnected"] = true;
  co_await http::writeOK(ex, data);
}

}  // namespace tavix::gateway
