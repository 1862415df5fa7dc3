// The servers API's handlers: decode, hand over to the area's owner of the
// operation, answer.
#include "gateway/servers/servers_api.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/servers/servers_answers.h"
#include "gateway/servers/servers_runtime.h"
#include "http/api_reply.h"
#include "store/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// One key and value (braced json literals inside coroutines trip g++ 12).
base::OrderedJson objectOf(std::string_view key, base::OrderedJson value) {
  base::OrderedJson out = base::OrderedJson::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// Reordering has its own failure writer because the invalid order error has no row in the area's
// table. That error becomes a 400 with a fixed text, and the rest are reported as store_failed
// with their own message.
asio::awaitable<void> writeOrderFailure(http::Exchange& ex, const base::Error& err) {
  if (err.is(store::ErrInvalidServerOrder)) {
    co_await http::writeError(ex, beast::http::status::bad_request, "invalid_server_order", "server order is invalid");
    co_return;
  }
  co_await http::writeError(ex, beast::http::status::internal_server_error, "store_failed", err.message());
}

}  // namespace

// Looks up the record a request's path names. On an empty result the 404 has already been written,
// so the caller must return without answering again. An empty id gives not_found, while an id
// without a record gives server_not_found.
asio::awaitable<std::optional<model::Server>> routedServer(ServersService& servers, http::Exchange& ex,
                                                           std::string_view id) {
  if (id.empty()) {
    co_await http::writeError(ex, beast::http::status::not_found, "not_found", "server endpoint not found");
    co_return std::nullopt;
  }
  auto stored = servers.storedServer(std::string(id));
  if (!stored) co_await http::writeError(ex, beast::http::status::not_found, "server_not_found", "server not found");
  co_return stored;
}

// Hands serveEdit the parts of the request in order: the body decoder, the operation, the failure
// writer and the reply. Using writeFailure means a certificate error from the save comes back as a
// 409 question.
asio::awaitable<void> apiCreateServer(ServersService& servers, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<ServerInput>,
      [&](ServerInput input) { return servers.records().createServerRecord(std::move(input)); }, writeFailure,
      http::replyJson);
}

asio::awaitable<void> apiUpdateServer(ServersService& servers, http::Exchange& ex, model::Server stored) {
  // The operation moves the stored record out of this coroutine's frame, so it can be run once
  // only.
  co_await http::serveEdit(
      ex, http::decodeBody<ServerInput>,
      [&](ServerInput input) { return servers.records().updateServerRecord(std::move(stored), std::move(input)); },
      writeFailure, http::replyJson);
}

asio::awaitable<void> apiDeleteServer(ServersService& servers, http::Exchange& ex, model::Server stored) {
  // The reply takes no argument: a successful delete is answered with the fixed object {"deleted":
  // true}.
  co_await http::serveCall(ex, servers.records().deleteServerRecord(std::move(stored)), writeFailure,
                           [] { return objectOf("deleted", true); });
}

asio::awaitable<void> apiReorderServers(ServersService& servers, http::Exchange& ex) {
  // Only the list of ids is passed on; whether it is a valid order is decided by the records
  // service, and its refusal reaches writeOrderFailure.
  co_await http::serveEdit(
      ex, http::decodeBody<ServerOrderInput>,
      [&](ServerOrderInput input) { return servers.records().reorderServers(std::move(input.serverIds)); },
      writeOrderFailure, [] { return objectOf("ordered", true); });
}

// Answers with what is needed to fill in a copy of the server: the record together with its
// password and proxy password, which are placed beside the record and not inside it.
asio::awaitable<void> apiServerCloneSource(ServersService& servers, http::Exchange& ex, model::Server stored) {
  co_await http::serveCall(ex, servers.records().cloneSourceOf(std::move(stored)), writeFailure,
                           [](const ServerCloneSource& source) {
                             base::OrderedJson data = base::OrderedJson::object();
                             data["password"] = source.password;
                             data["proxy_password"] = source.proxyPassword;
                             data["server"] = base::toJson(source.server);
                             return data;
                           });
}

// Has three outcomes: a failed read of the saved password is a 500, a missing one is a 404, and
// otherwise the password is returned.
asio::awaitable<void> apiServerPassword(ServersService& servers, http::Exchange& ex, model::Server stored) {
  auto saved = co_await servers.records().savedPassword(stored.id);
  if (!saved) {
    {
      co_await http::writeError(ex, beast::http::status::internal_server_error, "credential_failed",
                                saved.error().message());
      co_return;
    }
  }
  // There are two layers here: saved is the result of the read, and *saved is the optional
  // password inside it. An empty password counts as not saved.
  if (!*saved || (*saved)->empty()) {
    {
      co_await http::writeError(ex, beast::http::status::not_found, "password_not_saved",
                                "no password is saved for this server");
      co_return;
    }
  }
  base::OrderedJson data = objectOf("password", **saved);
  // The JSON object holds its own copy by now, so wiping the source leaves the answer intact; in
  // the reverse order the client would receive zero bytes.
  OPENSSL_cleanse((*saved)->data(), (*saved)->size());
  co_await http::writeOK(ex, data);
}

asio::awaitable<void> apiServerManagementURL(ServersService& servers, http::Exchange& ex, model::Server stored) {
  // Only a Tavix ID record does any lookup within this time limit; another record comes back
  // unchanged. A malformed admin path on a Tavix ID record also fails here, and so is answered as
  // resolve_failed.
  auto runtime = co_await servers.reach().runtimeServer(std::move(stored), route::deadlineIn(kManagementURLLimit));
  if (!runtime) {
    co_await http::writeError(ex, beast::http::status::bad_gateway, "resolve_failed", runtime.error().message());
    co_return;
  }
  // Built from the resolved record, so the link points at the address the Tavix ID has now.
  auto url = managementURLForServer(*runtime);
  if (!url) {
    {
      co_await http::writeError(ex, beast::http::status::internal_server_error, "invalid_management_url",
                                url.error().message());
      co_return;
    }
  }
  co_await http::writeOK(ex, objectOf("url", *url));
}

// Takes no stored record: the settings to try come from the request body, so they can be tested
// before they are saved.
asio::awaitable<void> apiTestServerConnection(ServersService& servers, http::Exchange& ex) {
  co_await http::serveEdit(
      ex, http::decodeBody<ServerConnectionTestInput>,
      [&](ServerConnectionTestInput input) { return servers.records().testServerConnection(std::move(input)); },
      writeFailure, http::replyJson);
}

asio::awaitable<void> apiRefreshServer(ServersService& servers, http::Exchange& ex, model::Server stored) {
  auto st = co_await servers.statusRefresh().refreshManually(std::move(stored));
  if (!st) {
    // Calls the table directly and not writeFailure, so a certificate error during a refresh is
    // answered as a plain failure and does not ask the trust question.
    const http::ApiFailure failure = serversAnswerFor(st.error(), kUnexpectedServersFailure);
    co_await http::writeError(ex, failure.status, failure.code, failure.message);
    co_return;
  }
  co_await http::writeOK(ex, base::toJson(*st));
}

// Answers with two counts and no statuses, so a client has to read the refreshed statuses
// separately. refreshAll returns no error, which is why there is no failure branch.
asio::awaitable<void> apiRefreshAllServers(ServersService& servers, http::Exchange& ex) {
  const StatusRefresh::RefreshAllCount count = co_await servers.statusRefresh().refreshAll();
  base::OrderedJson data = base::OrderedJson::object();
  data["scheduled"] = count.scheduled;
  data["total"] = count.total;
  co_await http::writeOK(ex, data);
}

}  // namespace tavix::gateway
