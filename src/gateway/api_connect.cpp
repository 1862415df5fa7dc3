// The connect and disconnect actions of one stored server.
#include <openssl/crypto.h>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "gateway/server.h"
#include "gateway/sign_in.h"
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

// Builds the reply for both ways a connect can succeed: a live session that is reused and a fresh
// sign-in.
asio::awaitable<base::OrderedJson> Server::connectResponse(model::Server record) {
  const std::string id = record.id;
  // Reads the record again, so the reply shows what the store holds now; if the store no longer
  // returns it, the caller's copy serves.
  if (auto stored = store_->Server(id)) record = std::move(*stored);
  const RouteResolver resolver = routes();
  // A route that cannot be resolved does not fail the reply; "route" is then null.
  auto route = co_await http::offload(blocking_, [&] { return resolver.resolveServer(std::nullopt, record); });

  // The session origin admits a browser only through a one-time entry URL,
  // which then leads on to the admin UI (with the entry query the instance's
  // entry page expects).
  std::string next = model::NormalizeAdminPath(record.adminPath);
  // With a path of "/admin" and an entryQuery of " a=1 ", next becomes "/admin?a=1". A blank query
  // adds no question mark.
  if (const std::string query = base::trimmed(record.entryQuery); !query.empty()) next += "?" + query;
  const auto live = connections_.activeFor(id);
  std::string url = live ? connections_.entryURL(id, next) : std::string();
  // Covers both a missing session and an entry URL that came back empty. This address is built
  // from the admin path alone, without the entry query.
  if (url.empty()) url = connections_.remoteURL(id, record.adminPath);

  // Keys in sorted order.
  base::OrderedJson data = base::OrderedJson::object();
  if (live) {
    const base::Time& t = live->expiresAt;
    // The expiry in nanoseconds: 2 seconds and 5 nanoseconds give "2000000005". The key therefore
    // changes whenever the session's expiry does, and as a string it keeps digits that a
    // JavaScript number would round.
    data["client_state_reset_key"] = std::to_string(t.unixSeconds() * 1000000000LL + t.nanos());
    data["client_state_reset_url"] = connections_.remoteOrigin(id) + "/.tavix/reset-client-state";
  } else {
    // Both keys are present even without a session, so the shape of the reply does not vary.
    data["client_state_reset_key"] = "";
    data["client_state_reset_url"] = "";
  }
  data["max_tabs"] = kActiveSessionLimit;
  data["name"] = record.name;
  data["route"] = route ? base::toJson(route->view) : base::OrderedJson(nullptr);
  data["server"] = base::toJson(record);
  data["tab_id"] = id;
  data["url"] = url;
  co_return data;
}

// Reuses the live session if it still fits, otherwise drops it and signs in anew with what the
// body brings. Each failure of the sign-in is mapped to its own status and code.
asio::awaitable<void> Server::apiConnectServer(http::Exchange& ex, model::Server stored) {
  const std::string id = stored.id;
  // A live session on the same route answers at once, without the body and
  // without asking the remote.
  if (auto live = connections_.activeFor(id)) {
    auto route = co_await resolveServerRouteOffThread(std::nullopt, stored);
    // All three must hold. A route that fails to resolve, or a changed route or sign-in target,
    // means the session no longer matches the stored record and is given up below.
    if (route && live->routeFingerprint == route->fingerprint && sameSignInTarget(live->server, stored)) {
      const base::OrderedJson reply = co_await connectResponse(stored);
      co_await http::writeOK(ex, reply);
      co_return;
    }
    // remove hands back the session it took out, so the logout runs only if there was one. It is
    // awaited before the new sign-in, for no longer than the limit.
    if (auto dropped = connections_.remove(id)) {
      co_await logoutNow(dropped->client, dropped->token, route::deadlineIn(kSessionDropLogoutLimit));
    }
  }

  auto body = co_await http::decodeBody<ServerConnectInput>(ex);
  if (!body) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
    co_return;
  }
  // Fields left out become empty strings or false, so from here on a missing value and an empty
  // one look the same.
  TlsTrustInput trust;
  trust.observedFingerprint = body->observedFingerprint.value_or(std::string());
  trust.expectedOrigin = body->expectedOrigin.value_or(std::string());
  trust.expectedFingerprint = body->expectedFingerprint.value_or(std::string());
  trust.replaceExisting = body->replaceExisting.value_or(false);
  trust.ticket = body->tlsTrustTicket.value_or(std::string());
  std::string password = body->password.value_or(std::string());
  // value_or copied the password, as body is an lvalue, so the decoded string still holds it and
  // is wiped on its own. OPENSSL_cleanse is not optimised away as a plain memset can be.
  if (body->password) OPENSSL_cleanse(body->password->data(), body->password->size());

  auto session =
      co_await ensureConnection(std::move(password), stored, std::move(trust), route::deadlineIn(kConnectLimit));
  if (!session) {
    const base::Error& err = session.error();
    // True means the reply has already been written, so this must come first and end the handler.
    const bool asked = co_await writeTLSTrustError(ex, err);
    if (asked) co_return;
    // An empty message means the error is of another kind, and the tests below go on.
    if (std::string message = unauthorizedMessage(err); !message.empty()) {
      co_await http::writeError(ex, beast::http::status::unauthorized, "login_rejected", message);
    } else if (asSavedAuthError(err) != nullptr) {
      co_await http::writeError(ex, beast::http::status::conflict, "credential_rejected", err.message());
    } else if (err.is(errPasswordRequired)) {
      co_await http::writeError(ex, beast::http::status::bad_request, "password_required", err.message());
    } else if (err.is(errSessionCapacity)) {
      co_await http::writeError(ex, beast::http::status::conflict, "session_capacity", err.message());
    } else {
      // Whatever none of the tests recognised is reported as 502.
      co_await http::writeError(ex, beast::http::status::bad_gateway, "connect_failed", err.message());
    }
    co_return;
  }
  const base::OrderedJson reply = co_await connectResponse(stored);
  co_await http::writeOK(ex, reply);
}

// Succeeds also when there is no live session, so a repeated disconnect gets the same reply.
asio::awaitable<void> Server::apiDisconnectServer(http::Exchange& ex, model::Server stored) {
  // The metric session, the failure mark and the stored flags stay as
  // they are.
  terminals_.closeServer(stored.id);
  // The session is out of connections_ before the logout is awaited, so requests served meanwhile
  // no longer find it.
  if (auto dropped = connections_.remove(stored.id)) {
    co_await logoutNow(dropped->client, dropped->token, route::deadlineIn(kSessionDropLogoutLimit));
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["disconnected"] = true;
  co_await http::writeOK(ex, data);
}

}  // namespace tavix::gateway
